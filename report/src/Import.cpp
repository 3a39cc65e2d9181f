/*
 * Turns JSON Lines record files into rows of a session store. ImportRecords reads a stream line by
 * line, has RowFromRecordLine check each finished line and build a row, then hands that row to the
 * store and tallies what became of it. A line that is no usable device event is counted and passed
 * over, whereas a failing store ends the run. An event that names no job gets one hashed from its
 * content, so importing the same line again yields the same job.
 */
#include "kestrel/report/Import.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kestrel::report {

namespace {

using nlohmann::json;

// The words a record's "result" may hold; another word gets the line skipped. Options.cpp has its
// own copy for --result, so a word added only here could be imported but not filtered for.
constexpr std::array<std::string_view, 6> kResults = {"updated", "config-only", "up-to-date",
                                                      "refused", "failed",      "inspected"};

// nlohmann's default object keeps its keys sorted, so spacing and key order vanish: {"b":1, "a":2}
// and {"a":2,"b":1} both become {"a":2,"b":1}. The job hashes rest on this form. The replace
// handler keeps dump from throwing on bytes that are not UTF-8.
std::string Canonical(const json &object) { return object.dump(-1, ' ', false, json::error_handler_t::replace); }

// 64-bit FNV-1a over the bytes, written as 16 hex digits with leading zeros. Changing a constant
// here, or the form Canonical gives, changes the job of each record that names none.
std::string HashId(const std::string &text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The unsigned type matters: a byte above 127 held in a signed char would sign-extend and
    // disturb the upper bits of the hash.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char out[24];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("import-") + out;
}

// Accepts whole numbers from zero up. 5.0 is refused, since the parser keeps it as a float.
bool IsUnsigned(const json &value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The string at `key`, when present as a non-empty string.
std::optional<std::string> Text(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::optional<std::int64_t> ParseRecordTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
    if (text.size() < 20)
        return std::nullopt;
    // Has no bounds check of its own: the length test above covers the reads, the last of which is
    // at index 18.
    auto digits = [&](std::size_t at, std::size_t count, int &value) {
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
        text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
        !digits(17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t ms = 0;
    if (text[at] == '.') {
        ++at;
        std::size_t count = 0;
        // Each digit weighs a tenth of the one before, so .25 gives 200 + 50 = 250 ms. After three
        // digits the scale is 0, so further digits are accepted but add nothing.
        std::int64_t scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ms += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
            ++count;
        }
        if (count == 0)
            return std::nullopt;
    }
    if (at + 1 != text.size() || text[at] != 'Z')
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC and rewrites tm in normal form: 30 February 2026 comes back
    // as 2 March, so the day no longer matches.
    const std::time_t seconds = timegm(&tm);
    if (tm.tm_mday != day) // 31 April and the like
        return std::nullopt;
    return std::int64_t(seconds) * 1000 + ms;
}

// Gives the job that RowFromRecordLine assigns to an event without a usable "job", from the same
// canonical form. A "job" in the line is not consulted, and text that is not JSON gives an empty
// string.
std::string ImportedJobId(std::string_view line) {
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded())
        return {};
    return HashId(Canonical(object));
}

// One bad field refuses the whole line. On nullopt, `why` holds the reason and `otherEvent` tells
// a well-formed event of another kind from a faulty line.
std::optional<store::SessionRow> RowFromRecordLine(std::string_view line, const ImportDefaults &defaults,
                                                   std::string &why, bool &otherEvent) {
    otherEvent = false;
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const json event = json::parse(line.begin(), line.end(), nullptr, false);
    if (event.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    if (!event.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    const auto kind = event.find("event");
    if (kind == event.end() || !kind->is_string()) {
        why = "no \"event\"";
        return std::nullopt;
    }
    if (*kind != "device") {
        otherEvent = true;
        why = "a \"" + kind->get<std::string>() + "\" event";
        return std::nullopt;
    }
    auto missing = [&](const char *field, const char *kindOf) {
        why = std::string("a device event whose \"") + field + "\" is missing or not " + kindOf;
        return std::nullopt;
    };

    store::SessionRow row;
    const auto time = event.find("time");
    if (time == event.end() || !time->is_string())
        return missing("time", "a string");
    const std::optional<std::int64_t> timeMs = ParseRecordTime(time->get_ref<const std::string &>());
    if (!timeMs)
        return missing("time", "an RFC 3339 UTC time");
    row.time = time->get<std::string>();
    row.timeMs = *timeMs;

    const auto duration = event.find("duration_ms");
    if (duration == event.end() || !IsUnsigned(*duration))
        return missing("duration_ms", "a whole number");
    row.durationMs = duration->get<std::int64_t>();
    const auto session = event.find("session");
    // The type test must come first, because get throws on a value that is not a number. The upper
    // limit keeps the narrowing to unsigned from wrapping.
    if (session == event.end() || !IsUnsigned(*session) || session->get<std::uint64_t>() == 0 ||
        session->get<std::uint64_t>() > 0xFFFFFFFFu)
        return missing("session", "a session number");
    row.session = session->get<unsigned>();

    const auto model = event.find("model");
    // operator[] on a const object requires the key to exist, so contains has to be asked before
    // it.
    if (model == event.end() || !model->is_object() || !model->contains("index") ||
        !(*model)["index"].is_number_integer() || !model->contains("name") || !(*model)["name"].is_string())
        return missing("model", "an object with an index and a name");
    row.modelIndex = (*model)["index"].get<int>();
    row.modelName = (*model)["name"].get<std::string>();

    const auto link = event.find("link");
    if (link == event.end() || !(*link == "wired" || *link == "wireless"))
        return missing("link", "wired or wireless");
    row.link = link->get<std::string>();
    const auto result = event.find("result");
    if (result == event.end() || !result->is_string() ||
        std::find(kResults.begin(), kResults.end(), result->get_ref<const std::string &>()) == kResults.end())
        return missing("result", "a result");
    row.result = result->get<std::string>();
    const auto reason = event.find("reason");
    // Absent and null mean the same here and leave the row's field unset; a value of another type
    // refuses the line.
    if (reason != event.end() && !reason->is_null()) {
        if (!reason->is_string())
            return missing("reason", "a string or null");
        row.reason = reason->get<std::string>();
    }
    const auto counted = event.find("counted");
    if (counted == event.end() || !counted->is_boolean())
        return missing("counted", "true or false");
    row.counted = counted->get<bool>();
    const auto count = event.find("count");
    if (count == event.end() || !IsUnsigned(*count) || count->get<std::uint64_t>() > 0xFFFFFFFFu)
        return missing("count", "a count");
    row.count = count->get<std::uint32_t>();
    const auto texts = event.find("texts");
    if (texts == event.end() || !texts->is_array())
        return missing("texts", "an array");
    for (const json &text : *texts)
        if (!text.is_string())
            return missing("texts", "an array of strings");
    row.textsJson = Canonical(*texts);
    const auto identity = event.find("identity");
    if (identity != event.end() && !identity->is_null()) {
        if (!identity->is_string())
            return missing("identity", "a string or null");
        row.identity = identity->get<std::string>();
    }
    const auto verified = event.find("verified");
    if (verified != event.end() && !verified->is_null()) {
        if (!verified->is_boolean())
            return missing("verified", "true, false or null");
        row.verified = verified->get<bool>();
    }
    const auto slot = event.find("slot");
    // The slot may be absent, but unlike identity and verified it may not be null.
    if (slot != event.end()) {
        if (!IsUnsigned(*slot) || slot->get<std::uint64_t>() > 0xFFFFFFFFu)
            return missing("slot", "a slot number");
        row.slot = slot->get<unsigned>();
    }

    // The event's own text wins, then the caller's default, then a fixed word. Text treats an
    // empty string as absent, so "station": "" also falls through to the default.
    row.station = Text(event, "station").value_or(defaults.station.value_or("imported"));
    row.line = Text(event, "line").value_or(defaults.line.value_or(""));
    // The job must be settled before the run, which falls back to it.
    row.job = Text(event, "job").value_or(HashId(Canonical(event)));
    row.run = Text(event, "run").value_or(row.job);
    row.programVersion = Text(event, "program_version").value_or("");
    row.eventJson = std::string(line);
    return row;
}

ImportResult ImportRecords(std::istream &in, store::Store &store, const ImportDefaults &defaults) {
    ImportResult result;
    std::string line;
    std::uint64_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (in.eof()) { // no line end after it
            result.unterminated = number;
            break;
        }
        ++result.lines;
        std::string why;
        bool otherEvent = false;
        const std::optional<store::SessionRow> row = RowFromRecordLine(line, defaults, why, otherEvent);
        if (!row) {
            if (otherEvent)
                ++result.otherEvents;
            else
                result.skipped.push_back({number, why});
            continue;
        }
        std::string error;
        switch (store.insertSession(*row, error)) {
        case store::Insert::Added:
            ++result.added;
            break;
        case store::Insert::AlreadyThere:
            ++result.alreadyThere;
            break;
        case store::Insert::Failed:
            // Stops at the first failure but keeps the tallies so far. The number counts skipped
            // lines too, so it matches the position in the input.
            result.error = "line " + std::to_string(number) + ": " + error;
            return result;
        }
    }
    return result;
}

} // namespace kestrel::report
