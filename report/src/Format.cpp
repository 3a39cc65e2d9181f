/*
 * Turns finished report tables into three outputs: plain text laid out for an 80-column terminal,
 * CSV and JSON. The text path runs each row of measures through the small number formatters into
 * cells, then through one table builder that measures and pads them by display width. CSV and JSON
 * skip those formatters for their measures and carry rawer numbers, because programs read them. A
 * missing value is a dash in the text, an empty field in the CSV and null in the JSON. Nothing is
 * kept between calls: each entry point builds and returns one string from its arguments.
 */
#include "Format.h"

#include <algorithm>
#include <ctime>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrel/report/Report.h"

namespace kestrel::report {

namespace format {

// The value is a fraction, not a percentage: 0.875 is multiplied by 100 and printed as 87.5%. A
// caller that has already scaled its value would get a figure a hundred times too large.
std::string Percent(const std::optional<double> &value) {
    if (!value)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", *value * 100.0);
    return text;
}

std::string Ratio(const std::optional<double> &value) {
    if (!value)
        return "-";
    char text[24];
    std::snprintf(text, sizeof text, "%.2f", *value);
    return text;
}

// Precision falls as the time grows, so the text stays short in a table column. 850 stays in
// milliseconds, 12345 becomes 12.3s, and from 100000 on only whole seconds are shown.
std::string Duration(const std::optional<std::int64_t> &ms) {
    if (!ms)
        return "-";
    char text[32];
    if (*ms < 1000)
        std::snprintf(text, sizeof text, "%lldms", static_cast<long long>(*ms));
    else if (*ms < 100000)
        std::snprintf(text, sizeof text, "%.1fs", double(*ms) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>((*ms + 500) / 1000));
    return text;
}

// A rate is a plain double, so there is no dash case here: zero prints as 0.0.
std::string Rate(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string Utc(std::int64_t ms) {
    // Integer division rounds toward zero, which is one second too late for times before 1970.
    // Subtracting one when there is a negative remainder rounds down instead: -1 ms gives second
    // -1, not 0.
    const std::time_t seconds = std::time_t(ms / 1000 - (ms % 1000 < 0));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    // The remainder of a negative number is negative in C++, so 1000 is added before the second
    // modulo to bring it into 0 to 999. With the second found above, -1 ms prints as 23:59:59.999
    // of the day before the epoch.
    std::snprintf(out, sizeof out, "%s.%03dZ", text, int(((ms % 1000) + 1000) % 1000));
    return out;
}

// Seconds are dropped, not rounded, so 08:41:59 still reads 08:41. With utc false the result
// depends on the time zone of the running process.
std::string Minute(std::int64_t ms, bool utc) {
    const std::time_t seconds = std::time_t(ms / 1000 - (ms % 1000 < 0));
    std::tm tm{};
    if (utc)
        gmtime_r(&seconds, &tm);
    else
        localtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

} // namespace format

using namespace format;

// Counts terminal columns rather than bytes, by decoding UTF-8 and giving wide East Asian
// characters two columns. The bytes E4 B8 AD decode to 0x4E2D, which lies in a wide range and
// counts 2, while any ASCII letter counts 1. Input is not validated: a stray continuation byte is
// taken as a character of its own.
std::size_t DisplayWidth(const std::string &text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t c = lead;
        std::size_t length = 1;
        if (lead >= 0xF0)
            length = 4, c = lead & 0x07;
        else if (lead >= 0xE0)
            length = 3, c = lead & 0x0F;
        else if (lead >= 0xC0)
            length = 2, c = lead & 0x1F;
        // The check against the text size keeps a sequence cut off at the end from reading past
        // the string. The index then moves beyond the end, which simply finishes the outer loop.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        // Line breaks take no column. Every other character outside the wide ranges counts one,
        // control characters included.
        if (c == '\r' || c == '\n')
            continue;
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                          (c >= 0x3041 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                          (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                          (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
                          (c >= 0x20000 && c <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

namespace {

// Shared by the line wrapping, the cutting of long labels and the choice of table layout, so
// changing it moves all three together.
constexpr std::size_t kColumns = 80;

// `text` cut to `columns` display columns, with "…" where it was cut.
std::string Fitted(const std::string &text, std::size_t columns) {
    if (DisplayWidth(text) <= columns)
        return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        // Whole UTF-8 sequences are taken, so a cut never falls inside a character. For a sequence
        // broken off at the end, substr returns just the bytes that remain.
        const std::string next = text.substr(i, length);
        // The extra 1 keeps a column free for the ellipsis. Cutting "abcdefg" to 5 columns keeps
        // "abcd" and adds the mark. With wide characters the result can end a column short, since
        // half a character cannot be kept.
        if (DisplayWidth(out + next) + 1 > columns)
            break;
        out += next;
        i += length;
    }
    return out + "…";
}

std::string Padded(const std::string &text, std::size_t width, bool right) {
    const std::size_t shown = DisplayWidth(text);
    // The comparison comes before the subtraction because both are unsigned: a text wider than its
    // column would otherwise ask for a huge fill. Such a text is returned whole, not cut.
    const std::string fill(shown < width ? width - shown : 0, ' ');
    return right ? fill + text : text + fill;
}

// Words of `text` in lines of at most 80 columns, each started with `indent`.
std::string Wrapped(const std::string &text, const std::string &indent = "") {
    std::istringstream words(text);
    std::string out, line = indent, word;
    // Reading by word treats any run of spaces or line breaks as one gap, so the input's own
    // layout is lost. Text with no words gives an empty string, not a blank line.
    while (words >> word) {
        // A line longer than its indent already holds a word, and only then may it be broken. A
        // single word wider than 80 columns therefore stands uncut on its own line, with no empty
        // line before it. The 1 is the space that would join the two.
        if (line.size() > indent.size() && DisplayWidth(line) + 1 + DisplayWidth(word) > kColumns) {
            out += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + word;
    }
    if (line.size() > indent.size())
        out += line + "\n";
    return out;
}

// A table whose first column is a label and whose others are right-aligned numbers. Where the
// widest label leaves the numbers no room on an 80-column line, each label takes a line of its
// own above its numbers.
std::string Table(const std::vector<std::string> &headers, const std::vector<std::vector<std::string>> &rows,
                  const std::string &indent) {
    // Headers must hold at least one entry, and no row may have more cells than there are headers,
    // since both index this vector directly.
    std::vector<std::size_t> widths(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c)
        widths[c] = DisplayWidth(headers[c]);
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    std::size_t numbers = 0;
    for (std::size_t c = 1; c < widths.size(); ++c)
        numbers += widths[c] + 1;
    // Each number column costs its width plus one space. With the count headings at their own
    // widths that is 58 columns, so with an indent of 2 a label of 20 still shares the line (80 in
    // all) and one of 21 does not.
    const bool ownLine = indent.size() + widths[0] + numbers > kColumns;
    auto render = [&](const std::vector<std::string> &row) {
        std::string line = indent + (ownLine ? "" : Padded(row[0], widths[0], false));
        // The space goes between columns, so the first number column drops it when no label stands
        // before it. The headers pass through the same function as the rows, which keeps them
        // lined up.
        for (std::size_t c = 1; c < row.size(); ++c)
            line += (c > 1 || !ownLine ? " " : "") + Padded(row[c], widths[c], true);
        return line + "\n";
    };
    std::string out;
    if (ownLine)
        out += indent + headers[0] + "\n";
    out += render(headers);
    for (const auto &row : rows) {
        if (ownLine)
            out += indent + Fitted(row[0], kColumns - indent.size()) + "\n";
        out += render(row);
    }
    return out;
}

// The order must match kCountHeaders entry for entry, as the table pairs headings and cells by
// position alone. The attempts count is left out of the text report.
std::vector<std::string> CountCells(const Measures &m) {
    const Counts &c = m.counts;
    return {std::to_string(c.sessions),   std::to_string(c.counted),   std::to_string(c.updated),
            std::to_string(c.configOnly), std::to_string(c.upToDate),  std::to_string(c.refused),
            std::to_string(c.failed),     std::to_string(c.inspected), Percent(m.yield),
            Ratio(m.sessionsPerCounted),  Duration(m.medianMs),        Duration(m.p95Ms)};
}

// A heading added or renamed here also needs its cell in CountCells and its entry in the legend
// that closes FormatText.
const std::vector<std::string> kCountHeaders = {"sess", "cnt",  "upd",   "cfg",   "utd",    "ref",
                                                "fail", "insp", "yield", "s/dev", "median", "p95"};

// Station S1 on line A reads "S1 (line A)"; with no line name the brackets are dropped.
std::string StationLabel(const std::string &line, const std::string &station) {
    return line.empty() ? station : station + " (line " + line + ")";
}

std::string ModelLabel(int index, const std::string &name) { return "#" + std::to_string(index) + " " + name; }

} // namespace

std::string FormatText(const Tables &tables, const Heading &heading) {
    std::string out = Fitted("Kestrel report of " + heading.storePath, kColumns) + "\n";
    out += Wrapped("Filter: " + (heading.filter.empty() ? std::string("none") : heading.filter));
    // firstMs alone decides whether there are sessions, and lastMs is then read without a check of
    // its own. Whoever fills the tables must set both or neither.
    if (tables.firstMs)
        out += "Sessions " + Minute(*tables.firstMs, tables.utc) + " to " + Minute(*tables.lastMs, tables.utc) + ", " +
               (tables.utc ? std::string("UTC") : "local time " + tables.timeZone) + "\n";
    else
        out += "No session matches.\n";
    out += "Generated " + heading.generated + "\n";
    // Zero still prints as "0 rows"; the line is left out only when the number was not given.
    if (heading.unsent)
        out += "Unsent to the line's store: " + std::to_string(*heading.unsent) + " rows\n";
    // With no sessions the report ends after its heading, without totals, empty tables or the
    // legend.
    if (!tables.firstMs)
        return out;

    const Measures &t = tables.total;
    std::string totals = "Total: " + std::to_string(t.counts.sessions) + " sessions, " +
                         std::to_string(t.counts.counted) + " devices counted, yield " + Percent(t.yield) + ", " +
                         Ratio(t.sessionsPerCounted) + " sessions per counted device";
    if (t.units > 0)
        totals += ", first-pass yield " + Percent(t.firstPassYield) + " of " + std::to_string(t.units) + " units";
    // The full stop is added before wrapping, so it stays attached to the last word and counts
    // toward its width.
    out += "\n" + Wrapped(totals + ".");

    out += "\nPer station and hour\n";
    // One table for every station, so the columns line up; each station's hours under its name.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> hourHeaders{"hour"};
    hourHeaders.insert(hourHeaders.end(), kCountHeaders.begin(), kCountHeaders.end());
    for (const HourRow &row : tables.hours) {
        std::vector<std::string> cells{row.hour};
        const std::vector<std::string> counts = CountCells(row.measures);
        cells.insert(cells.end(), counts.begin(), counts.end());
        rows.push_back(cells);
    }
    // The finished table is split into lines again so that station names can be put between them.
    // Its rows were filled in the order of tables.hours, and the loop below has to walk the same
    // order.
    std::istringstream hourLines(Table(hourHeaders, rows, "  "));
    std::string line, previous;
    std::getline(hourLines, line);
    out += line + "\n";
    for (const HourRow &row : tables.hours) {
        const std::string label = StationLabel(row.line, row.station);
        // A name is written when the label differs from the row before, so the rows need to arrive
        // grouped by station. A station that came back later would get a second heading.
        if (label != previous)
            out += Fitted("station " + label, kColumns) + "\n";
        previous = label;
        std::getline(hourLines, line);
        out += line + "\n";
    }

    // Taken once from the total and used for headings and cells alike, so they always agree on the
    // number of columns. A row without units of its own still fills those columns when others have
    // some.
    const bool units = t.units > 0;
    auto rateHeaders = [&](const char *first) {
        std::vector<std::string> h{first};
        h.insert(h.end(), kCountHeaders.begin(), kCountHeaders.end());
        h.push_back("u/h");
        if (units) {
            h.push_back("units");
            h.push_back("fpy");
        }
        return h;
    };
    auto rateCells = [&](const std::string &label, const Measures &m) {
        std::vector<std::string> cells{label};
        const std::vector<std::string> counts = CountCells(m);
        cells.insert(cells.end(), counts.begin(), counts.end());
        cells.push_back(Rate(m.unitsPerHour));
        if (units) {
            cells.push_back(std::to_string(m.units));
            cells.push_back(Percent(m.firstPassYield));
        }
        return cells;
    };

    out += "\nPer station\n";
    rows.clear();
    for (const StationRow &row : tables.stations)
        rows.push_back(rateCells(StationLabel(row.line, row.station), row.measures));
    // The total goes in as an ordinary last row, so it counts toward the column widths and lines
    // up with the stations.
    rows.push_back(rateCells("all", t));
    out += Table(rateHeaders("station"), rows, "  ");

    out += "\nPer model\n";
    rows.clear();
    for (const ModelRow &row : tables.models)
        rows.push_back(rateCells(ModelLabel(row.modelIndex, row.modelName), row.measures));
    out += Table(rateHeaders("model"), rows, "  ");

    out += "\nFailure reasons (failed and refused sessions)\n";
    if (tables.reasons.empty()) {
        out += "  none\n";
    } else {
        rows.clear();
        for (const ReasonRow &row : tables.reasons)
            rows.push_back(
                {row.code, row.result, std::to_string(row.count), Percent(row.share), Percent(row.cumulative)});
        // The operator texts below their reason, so a long text never widens the table.
        std::istringstream lines(Table({"reason", "result", "count", "share", "cum."}, rows, "  "));
        std::getline(lines, line);
        out += line + "\n";
        for (const ReasonRow &row : tables.reasons) {
            std::getline(lines, line);
            out += line + "\n";
            // These lines are added after the table has been laid out, so their length has no
            // effect on the columns; each is cut to the line width instead.
            for (const std::string &text : row.texts)
                out += Fitted("      " + text, kColumns) + "\n";
        }
    }

    out += "\n";
    out += Wrapped(
        "sess sessions, cnt counted, upd updated, cfg config-only, utd up to date, ref refused, "
        "fail failed, insp inspected, s/dev sessions per counted device, u/h units per hour, "
        "fpy first-pass yield.");
    // The definitions are shared constants without a closing full stop, which is added here; the
    // JSON passes them on as they are.
    out += Wrapped(std::string(kYieldDefinition) + ".");
    out += Wrapped(std::string(kTimeDefinition) + ".");
    out += Wrapped(std::string(kUnitsDefinition) + ".");
    return out;
}

namespace {

std::string CsvField(const std::string &text) {
    // A field is quoted only when it holds a comma, a quote or a line break, and quotes inside it
    // are doubled. The text a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string Number(const std::optional<double> &value, int decimals) {
    if (!value)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// Whole milliseconds keep every digit and no unit, unlike Duration, so a reader can calculate with
// them.
std::string Number(const std::optional<std::int64_t> &value) { return value ? std::to_string(*value) : ""; }

} // namespace

// Holds the hour rows only, with no heading, totals or reasons. With no rows the result is the
// header line alone.
std::string FormatCsv(const Tables &tables) {
    std::string out =
        "line,station,hour,sessions,counted,updated,config_only,up_to_date,refused,failed,inspected,"
        "attempts,yield,sessions_per_counted,median_ms,p95_ms,units_per_hour,units,first_pass_yield\r\n";
    for (const HourRow &row : tables.hours) {
        const Measures &m = row.measures;
        const Counts &c = m.counts;
        // The 19 cells must follow the header line in order. Only the line and station names go
        // through CsvField, so the hour text must never contain a comma, a quote or a line break.
        const std::vector<std::string> cells = {CsvField(row.line),
                                                CsvField(row.station),
                                                row.hourIso,
                                                std::to_string(c.sessions),
                                                std::to_string(c.counted),
                                                std::to_string(c.updated),
                                                std::to_string(c.configOnly),
                                                std::to_string(c.upToDate),
                                                std::to_string(c.refused),
                                                std::to_string(c.failed),
                                                std::to_string(c.inspected),
                                                std::to_string(c.attempts),
                                                Number(m.yield, 4),
                                                Number(m.sessionsPerCounted, 4),
                                                Number(m.medianMs),
                                                Number(m.p95Ms),
                                                Number(m.unitsPerHour, 4),
                                                std::to_string(m.units),
                                                Number(m.firstPassYield, 4)};
        for (std::size_t i = 0; i < cells.size(); ++i)
            out += (i ? "," : "") + cells[i];
        out += "\r\n";
    }
    return out;
}

namespace {

using json = nlohmann::ordered_json;

json Optional(const std::optional<double> &value) { return value ? json(*value) : json(nullptr); }
// A separate overload for integers keeps times as whole numbers in the output instead of turning
// them into doubles.
json Optional(const std::optional<std::int64_t> &value) { return value ? json(*value) : json(nullptr); }

// Values go out unrounded. The ordered JSON type keeps the keys in the order written here, and the
// object includes active hours and first-pass units, which the text report does not print.
json MeasuresJson(const Measures &m) {
    const Counts &c = m.counts;
    return {{"sessions", c.sessions},
            {"counted", c.counted},
            {"updated", c.updated},
            {"config_only", c.configOnly},
            {"up_to_date", c.upToDate},
            {"refused", c.refused},
            {"failed", c.failed},
            {"inspected", c.inspected},
            {"attempts", c.attempts},
            {"yield", Optional(m.yield)},
            {"sessions_per_counted", Optional(m.sessionsPerCounted)},
            {"median_ms", Optional(m.medianMs)},
            {"p95_ms", Optional(m.p95Ms)},
            {"units_per_hour", m.unitsPerHour},
            {"active_hours", m.activeHours},
            {"units", m.units},
            {"first_pass_units", m.firstPassUnits},
            {"first_pass_yield", Optional(m.firstPassYield)}};
}

} // namespace

std::string FormatJson(const Tables &tables, const Heading &heading) {
    json hours = json::array(), stations = json::array(), models = json::array(), reasons = json::array();
    for (const HourRow &row : tables.hours) {
        json item = {{"line", row.line}, {"station", row.station}, {"hour", row.hourIso}};
        // Merging puts the measures beside the identifying keys in one flat object, after them. A
        // measure named like one of those keys would overwrite it.
        item.update(MeasuresJson(row.measures));
        hours.push_back(std::move(item));
    }
    for (const StationRow &row : tables.stations) {
        json item = {{"line", row.line}, {"station", row.station}};
        item.update(MeasuresJson(row.measures));
        stations.push_back(std::move(item));
    }
    for (const ModelRow &row : tables.models) {
        json item = {{"model", {{"index", row.modelIndex}, {"name", row.modelName}}}};
        item.update(MeasuresJson(row.measures));
        models.push_back(std::move(item));
    }
    for (const ReasonRow &row : tables.reasons)
        reasons.push_back({{"reason", row.code},
                           {"result", row.result},
                           {"count", row.count},
                           {"share", row.share},
                           {"cumulative", row.cumulative},
                           {"texts", row.texts}});
    // The first and last times are written in UTC whatever time zone the report uses; time_zone
    // tells which one that is.
    json report = {
        {"report",
         {{"store", heading.storePath},
          {"filter", heading.filter},
          {"generated", heading.generated},
          {"unsent", heading.unsent ? json(*heading.unsent) : json(nullptr)},
          {"time_zone", tables.utc ? std::string("UTC") : tables.timeZone},
          {"first", tables.firstMs ? json(Utc(*tables.firstMs)) : json(nullptr)},
          {"last", tables.lastMs ? json(Utc(*tables.lastMs)) : json(nullptr)},
          {"definitions", {{"yield", kYieldDefinition}, {"time", kTimeDefinition}, {"units", kUnitsDefinition}}}}},
        {"total", MeasuresJson(tables.total)},
        {"hours", {{"rows", hours}}},
        {"stations", {{"rows", stations}}},
        {"models", {{"rows", models}}},
        {"reasons", {{"rows", reasons}}},
    };
    // The replace handler puts a substitute character where a text is not valid UTF-8. With the
    // default handler one bad byte in a path or an operator text would throw and lose the whole
    // report.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace kestrel::report
