/*
 * Turns the result of one device session into text, either a JSON object or a plain summary line,
 * without touching files or shared state. Both forms take their result and reason from
 * ClassifyOutcome and share the same hex, family and time helpers, so they agree on a session. The
 * JSON is glued together as strings in a fixed order, which means each value must already be valid
 * JSON when it is added. WithJobIds then works on that finished text, reopening the object at its
 * last brace to add the ids, so it has to run before a line end is appended.
 */
#include "kestrel/record/DeviceRecord.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "kestrel/record/Json.h"

namespace kestrel::record {
namespace {

// Always eight upper-case digits, zero-padded, so values line up and compare as text: 0x1A2B gives
// "0x00001A2B" with the prefix and "00001A2B" without.
std::string Hex32(std::uint32_t value, bool prefix) {
    char text[16];
    std::snprintf(text, sizeof text, prefix ? "0x%08X" : "%08X", unsigned(value));
    return text;
}

// Four letters, the first in the most significant byte; a byte that is no printable ASCII
// letter shows as '?', so the field is always valid text.
std::string FamilyText(std::uint32_t tag) {
    std::string text;
    // Always yields four characters: 0x41420043 gives "AB?C". Digits, spaces and punctuation from
    // 0x20 to 0x7E pass as well, quotes included, so JSON callers must still escape the result.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((tag >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Erased flash reads as all ones, so a tag with this value means no family: null in the JSON,
// "blank firmware area" in the summary.
constexpr std::uint32_t kErasedWord = 0xFFFFFFFFu;

std::string LinkName(LinkMode link) { return link == LinkMode::Wireless ? "wireless" : "wired"; }

// --inspect: what the device holds, its CRCs, whether it is what an update would write, and the
// page's operator fields with their offsets.
std::string InspectionJson(const InspectionReport &inspection, const std::vector<PageField> &fields) {
    // Pads to at least three digits and widens when needed: 0x1C gives "0x01C", 0x1234 gives
    // "0x1234". The quotes are already included.
    auto hexOffset = [](std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%03X", unsigned(value));
        return JsonString(text);
    };
    std::string out = "{\"firmware_address\":" + JsonString(Hex32(inspection.firmwareAddress, true));
    out += ",\"firmware_bytes\":" + std::to_string(inspection.firmwareBytes);
    out += ",\"firmware_crc\":" + JsonString(Hex32(inspection.firmwareCrc, false));
    out += ",\"firmware_area_bytes\":" + std::to_string(inspection.firmwareAreaBytes);
    out += ",\"firmware_area_crc\":" + JsonString(Hex32(inspection.firmwareAreaCrc, false));
    out += ",\"page_address\":" + JsonString(Hex32(inspection.pageAddress, true));
    out += ",\"page_bytes\":" + std::to_string(inspection.page.size());
    out += ",\"page_crc\":" + JsonString(Hex32(inspection.pageCrc, false));
    out += std::string(",\"matches_catalogue\":{\"firmware\":") + (inspection.firmwareMatches ? "true" : "false") +
           ",\"page\":" + (inspection.pageMatches ? "true" : "false") + "}";
    out += ",\"page_fields\":{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const PageField &f = fields[i];
        std::string value;
        // A text wins over the number. Two numeric fields are picked out by name, one shown as a
        // hex string and one as a boolean; under any other name the number comes out in decimal,
        // so renaming a field changes its JSON type.
        if (f.text)
            value = JsonString(*f.text);
        else if (f.name == "production_date")
            value = JsonString(Hex32(f.number, true));
        else if (f.name == "long_press")
            value = f.number != 0 ? "true" : "false";
        else
            value = std::to_string(f.number);
        // The name goes in without escaping, so field names must hold no quotes, backslashes or
        // control characters.
        out += (i == 0 ? "\"" : ",\"") + std::string(f.name) + "\":{\"offset\":" + hexOffset(f.offset) +
               ",\"value\":" + value + "}";
    }
    // The first brace closes page_fields, the second the inspection object.
    return out + "}}";
}

} // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // What is left after the whole seconds: 1500 ms since the epoch gives 1 second and 500 here.
    // For times from 1970 on it stays within 0 to 999, which the three-digit format relies on.
    const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = std::time_t(seconds.count());
    std::tm utc{};
#ifdef _WIN32
    // The arguments are in the opposite order to gmtime_r. Both fill the caller's struct, so
    // threads do not share a static buffer as they could with gmtime.
    gmtime_s(&utc, &whole);
#else
    gmtime_r(&whole, &utc);
#endif
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

// Values that are not known are written as null rather than dropped, so readers can count on the
// keys. The exceptions are identity, present only for wireless sessions, and inspection, present
// only for inspected ones.
std::string DeviceEventJson(const DeviceOutcome &outcome) {
    const OutcomeClass kind = ClassifyOutcome(outcome);
    const DeviceReport &reported = outcome.reported;
    // Each field brings its own leading comma, which is valid only because "event" is written
    // first.
    auto field = [](const char *name, const std::string &value) { return std::string(",\"") + name + "\":" + value; };
    auto text = [](const std::string &value) { return JsonString(value); };
    const std::string null = "null";

    std::string out = "{\"event\":\"device\"";
    out += field("time", text(Rfc3339Utc(outcome.ended)));
    out += field("duration_ms", std::to_string(outcome.duration.count()));
    out += field("session", std::to_string(outcome.session));
    out += field("model", "{\"index\":" + std::to_string(outcome.modelRow) +
                              ",\"name\":" + text(std::string(outcome.modelName)) + "}");
    out += field("link", text(LinkName(outcome.link)));
    out += field("result", text(std::string(kind.result)));
    out += field("reason", kind.reason.empty() ? null : text(std::string(kind.reason)));
    if (outcome.systemError) {
        const SystemError &error = *outcome.systemError;
        out += field("system_error", "{\"code\":" + std::to_string(error.code) + ",\"name\":" +
                                         (error.name.empty() ? null : text(std::string(error.name))) + "}");
    } else {
        out += field("system_error", null);
    }
    // An erased tag blanks the family only; variant and config_stamp still appear whenever the
    // info block was read.
    const bool tagged = reported.infoBlockRead && reported.tag != kErasedWord;
    out += field("family", tagged ? text(FamilyText(reported.tag)) : null);
    out += field("boot_version", reported.bootVersionRead ? std::to_string(unsigned(reported.bootVersion)) : null);
    out += field("variant", reported.infoBlockRead ? text(Hex32(reported.variant, true)) : null);
    out += field("config_stamp", reported.infoBlockRead ? text(Hex32(reported.configStamp, true)) : null);
    if (outcome.link == LinkMode::Wireless) {
        std::string identity;
        if (outcome.identity) {
            // Two digits per byte with no separator: 0x0A, 0xFF becomes "0AFF".
            for (std::uint8_t byte : *outcome.identity) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02X", unsigned(byte));
                identity += pair;
            }
        }
        out += field("identity", outcome.identity ? text(identity) : null);
    }
    out += field("firmware_bytes", std::to_string(outcome.firmwareBytes));
    out += field("firmware_crc", outcome.firmwareBytes != 0 ? text(Hex32(outcome.firmwareCrc, false)) : null);
    // A session that ran to its end wrote its page, counted or not (a record that could not be
    // kept leaves the device uncounted, not unwritten).
    const bool pageWritten = (!outcome.failure || outcome.failure->step == SessionStep::VerifyWritten) &&
                             reported.pageBytes != 0;
    // A failure at VerifyWritten still reports the page; a failure at any other step gives 0 and a
    // null CRC, even if reported.pageBytes is set.
    out += field("page_bytes", std::to_string(pageWritten ? reported.pageBytes : 0));
    out += field("page_crc", pageWritten ? text(Hex32(reported.pageCrc, false)) : null);
    // --verify: null when not asked for (or not reached); the first address at fault.
    out += field("verified", reported.verified ? (*reported.verified ? "true" : "false") : null);
    out += field("verify_ms", reported.verified ? std::to_string(reported.verifyMs) : null);
    if (reported.verified && !*reported.verified) {
        // The 0 only gives snprintf something to format; a missing byte is returned as null, so it
        // cannot be mistaken for a real 0x00.
        auto byte = [&](const std::optional<std::uint8_t> &value) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", unsigned(value.value_or(0)));
            return value ? text(hex) : null;
        };
        out += field("verify_failure", "{\"address\":" + text(Hex32(reported.verifyAddress, true)) +
                                           ",\"expected\":" + byte(reported.verifyExpected) +
                                           ",\"read\":" + byte(reported.verifyRead) + "}");
    } else {
        out += field("verify_failure", null);
    }
    if (reported.inspection && outcome.inspected)
        out += field("inspection", InspectionJson(*reported.inspection, outcome.pageFields));
    out += field("counted", outcome.counted ? "true" : "false");
    out += field("count", std::to_string(outcome.count));
    std::string texts = "[";
    // Texts are held as UTF-16 and must become UTF-8 before JsonString escapes them. With no texts
    // the field is an empty array, not null.
    for (std::size_t i = 0; i < outcome.texts.size(); ++i) {
        if (i != 0)
            texts += ',';
        texts += JsonString(Utf8FromUtf16(outcome.texts[i]));
    }
    out += field("texts", texts + "]");
    out += "}";
    return out;
}

std::string DeviceSummaryLine(const DeviceOutcome &outcome) {
    const OutcomeClass kind = ClassifyOutcome(outcome);
    std::string line = "device " + std::to_string(outcome.session) + " at " + Rfc3339Utc(outcome.ended) + ": " +
                       std::string(kind.result);
    // The reason is left out when it merely repeats the result, which avoids lines such as
    // "refused (refused)".
    if (!kind.reason.empty() && kind.reason != kind.result)
        line += " (" + std::string(kind.reason) + ")";
    if (outcome.inspected && outcome.reported.inspection) {
        const DeviceReport &r = outcome.reported;
        const InspectionReport &inspection = *r.inspection;
        const bool tagged = r.infoBlockRead && r.tag != kErasedWord;
        line += std::string(": ") + (tagged ? FamilyText(r.tag) : "blank firmware area");
        if (r.infoBlockRead && tagged)
            line += " built " + Hex32(r.buildDate, false) + " variant " + Hex32(r.variant, true) + " config " +
                    Hex32(r.configStamp, false);
        if (r.bootVersionRead) {
            char boot[24];
            std::snprintf(boot, sizeof boot, ", bootloader 0x%02X", unsigned(r.bootVersion));
            line += boot;
        }
        line += std::string("; firmware ") + Hex32(inspection.firmwareCrc, false) +
                (inspection.firmwareMatches ? " (as the catalogue)" : " (not the catalogue's)") + ", page " +
                Hex32(inspection.pageCrc, false) +
                (inspection.pageMatches ? " (as the options build it)" : " (differs)");
    }
    return line + "\n";
}

std::string WithJobIds(const std::string &event, const JobIds &ids) {
    // Text that does not end in '}' comes back unchanged and without ids, and a trailing line end
    // is enough to cause that. The object must already have a member, because the additions start
    // with a comma: {"a":1} becomes {"a":1,"job":...}.
    if (event.empty() || event.back() != '}')
        return event;
    std::string out = event.substr(0, event.size() - 1) + ",\"job\":" + JsonString(ids.job) +
                      ",\"run\":" + JsonString(ids.run) + ",\"station\":" + JsonString(ids.station) +
                      ",\"line\":" + JsonString(ids.line) + ",\"program_version\":" + JsonString(ids.programVersion);
    if (ids.slot != 0) // last, where a worker's printer puts it in the events it prints
        out += ",\"slot\":" + std::to_string(ids.slot);
    return out + "}";
}

// Four 32-bit draws of eight digits each make the 32. Zero padding keeps the length fixed (0x2A
// gives "0000002a"), and std::random_device may throw if the system source is unavailable.
std::string NewJobId() {
    std::random_device draw;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", unsigned(draw()));
        id += part;
    }
    return id;
}

} // namespace kestrel::record
