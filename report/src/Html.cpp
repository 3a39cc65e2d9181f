// The HTML page: one file, its style and its charts inline (SVG drawn here), no script, nothing
// fetched. The labels are English, as kestrel-cli's own texts; the operator texts are in the
// selected language, as the window shows them.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Format.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/report/Report.h"

namespace kestrel::report {

namespace {

using namespace format;

// Serves both element text and quoted attribute values, which is why both kinds of quote are
// replaced. Each input character is handled once, so an ampersand that the function itself writes
// is not escaped again. UTF-8 sequences pass through unchanged, as none of their bytes equal these
// ASCII characters.
std::string Escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One decimal is enough for positions in a drawing and keeps the page small. Callers pass 0
// decimals where a whole number is wanted.
std::string Num(double value, int decimals = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Stations take colours by position modulo 8, in the bars and in the legend alike, so a ninth
// station repeats the first colour. The 8 is written out at both places and must follow the length
// of this list.
const char *const kPalette[] = {"#1f6fb2", "#e07b00", "#2a9d4b", "#c0392b", "#7b52ab", "#8c6d1f", "#d6579b", "#5f6b73"};

// A step of 1, 2 or 5 times a power of ten that cuts `top` in about `parts` parts.
double NiceStep(double top, int parts) {
    // The lower limit keeps the logarithm defined when top is zero. For a top of 37 in 5 parts,
    // raw is 7.4 and the power is 1, so 1, 2 and 5 are too small and the step becomes 10.
    const double raw = std::max(top / parts, 1e-9);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * power)
            return m * power;
    // Raw divided by its power lies below 10, so the loop normally returns; this covers a rounding
    // error in the logarithm.
    return 10 * power;
}

// Sizes are in units of the SVG view box, not screen pixels, because the style sheet scales the
// drawing to its container. The margins hold the tick labels, the axis title and the legend; with
// these defaults the plot area is 408 by 220.
struct Frame {
    double width = 480, height = 300, left = 56, right = 16, top = 16, bottom = 64;
    double plotWidth() const { return width - left - right; }
    double plotHeight() const { return height - top - bottom; }
};

// The y axis from 0 to a nice top over `top`, with its grid lines; returns the axis top.
double YAxis(std::string &svg, const Frame &f, double top, const std::string &label) {
    // A top of 37 gives a step of 10 and an axis up to 40. For a top of zero the step is 0.2 and
    // the axis ends there, so the result is never zero and callers can divide by it.
    const double step = NiceStep(std::max(top, 1.0), 5);
    const double axisTop = std::max(step, std::ceil(top / step) * step);
    // The half step of slack makes sure the top grid line is drawn even when repeated addition
    // lands slightly above axisTop.
    for (double v = 0; v <= axisTop + step / 2; v += step) {
        // SVG counts y downward, hence the 1 minus: zero lies at the bottom of the plot and
        // axisTop at f.top.
        const double y = f.top + f.plotHeight() * (1 - v / axisTop);
        svg += "<line class=\"grid\" x1=\"" + Num(f.left) + "\" x2=\"" + Num(f.width - f.right) + "\" y1=\"" + Num(y) +
               "\" y2=\"" + Num(y) + "\"/>";
        svg += "<text class=\"tick\" x=\"" + Num(f.left - 6) + "\" y=\"" + Num(y + 4) + "\" text-anchor=\"end\">" +
               Num(v, step < 1 ? 1 : 0) + "</text>";
    }
    // The text is moved first and then rotated, so it turns about its own middle beside the plot
    // and not about the corner of the drawing.
    svg += "<text class=\"axis\" transform=\"translate(14," + Num(f.top + f.plotHeight() / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + Escaped(label) + "</text>";
    return axisTop;
}

// Only opens the element; each chart appends its own closing tag. The id is written unescaped, so
// it has to be a plain literal as in the calls below.
std::string SvgOpen(const Frame &f, const std::string &id, const std::string &title) {
    return "<svg id=\"" + id + "\" class=\"chart\" viewBox=\"0 0 " + Num(f.width, 0) + " " + Num(f.height, 0) +
           "\" role=\"img\" aria-label=\"" + Escaped(title) + "\">";
}

// Draws one group of bars per hour with one bar per station. Only hours that have rows get a slot,
// so idle hours between them are not shown as gaps. Stations keep the order in which they first
// appear, which fixes their colour and their place in each group.
std::string UnitsChart(const Tables &tables) {
    Frame f;
    std::vector<std::int64_t> hours;
    std::vector<std::string> stations;
    std::map<std::pair<std::int64_t, std::string>, std::uint64_t> units;
    std::map<std::int64_t, std::string> labels;
    for (const HourRow &row : tables.hours) {
        // The line name is part of the key, so two stations of the same name on different lines
        // stay separate bars.
        const std::string station = row.line.empty() ? row.station : row.station + " (" + row.line + ")";
        hours.push_back(row.hourStartMs);
        if (std::find(stations.begin(), stations.end(), station) == stations.end())
            stations.push_back(station);
        // Adding rather than assigning joins rows that share an hour and a station.
        units[{row.hourStartMs, station}] += row.measures.counts.counted;
        labels[row.hourStartMs] = row.hour;
    }
    // Several stations share an hour, and unique only removes neighbours that are equal, so the
    // sort has to come first.
    std::sort(hours.begin(), hours.end());
    hours.erase(std::unique(hours.begin(), hours.end()), hours.end());
    double top = 0;
    for (const auto &[key, value] : units)
        top = std::max(top, double(value));

    std::string svg = SvgOpen(f, "chart-units", "units per hour per station");
    // Called before any bar is added because SVG paints in document order: the grid lies behind
    // the bars. The returned top is the scale for every bar height.
    const double axisTop = YAxis(svg, f, top, "units per hour");
    // The minimum of 1 here and below avoids dividing by zero when there are no rows. Three hours
    // share 408 units as slots of 136, and two stations then get bars of 54.4, since a fifth of
    // the slot is left as space between groups.
    const double slot = f.plotWidth() / double(std::max<std::size_t>(hours.size(), 1));
    const double bar = slot * 0.8 / double(std::max<std::size_t>(stations.size(), 1));
    // About one hour label per 80 px ("12-22 08:00" takes some 70).
    const std::size_t shown = std::max<std::size_t>(1, std::size_t(f.plotWidth() / 80));
    // Rounds up, so there are never more labels than fit. With room for 5 and 24 hours this gives
    // (24 + 4) / 5 = 5, which labels hours 0, 5, 10, 15 and 20.
    const std::size_t labelEvery = std::max<std::size_t>(1, (hours.size() + shown - 1) / shown);
    for (std::size_t h = 0; h < hours.size(); ++h) {
        const double x0 = f.left + slot * double(h) + slot * 0.1;
        for (std::size_t s = 0; s < stations.size(); ++s) {
            // A station without a row in this hour leaves its place empty, so the others do not
            // shift within the group.
            const auto it = units.find({hours[h], stations[s]});
            if (it == units.end())
                continue;
            const double height = f.plotHeight() * double(it->second) / axisTop;
            // The data attributes carry the exact values beside the rounded geometry, and the
            // title element gives the hover text. One unit is taken off the width to part
            // neighbouring bars, but a bar never gets thinner than 1.
            svg += "<rect class=\"bar\" data-station=\"" + Escaped(stations[s]) + "\" data-hour=\"" +
                   Escaped(labels[hours[h]]) + "\" data-units=\"" + std::to_string(it->second) + "\" x=\"" +
                   Num(x0 + bar * double(s)) + "\" y=\"" + Num(f.top + f.plotHeight() - height) + "\" width=\"" +
                   Num(std::max(bar - 1, 1.0)) + "\" height=\"" + Num(height) + "\" fill=\"" + kPalette[s % 8] +
                   "\"><title>" + Escaped(stations[s] + ", " + labels[hours[h]] + ": " + std::to_string(it->second)) +
                   " units</title></rect>";
        }
        // Cutting five characters drops the year and its dash, so "2026-12-22 08:00" reads "12-22
        // 08:00". The hour text must have at least five characters, as substr throws on a shorter
        // one.
        if (h % labelEvery == 0)
            svg += "<text class=\"tick\" x=\"" + Num(f.left + slot * (double(h) + 0.5)) + "\" y=\"" +
                   Num(f.top + f.plotHeight() + 16) + "\" text-anchor=\"middle\">" +
                   Escaped(labels[hours[h]].substr(5)) + "</text>";
    }
    double legendX = f.left;
    for (std::size_t s = 0; s < stations.size(); ++s) {
        svg += "<rect x=\"" + Num(legendX) + "\" y=\"" + Num(f.height - 22) + "\" width=\"12\" height=\"12\" fill=\"" +
               kPalette[s % 8] + "\"/><text class=\"legend\" x=\"" + Num(legendX + 16) + "\" y=\"" +
               Num(f.height - 12) + "\">" + Escaped(stations[s]) + "</text>";
        // An estimate of the text width, as nothing here can measure a font: 28 for the box and
        // gaps plus 7.5 per byte. A multi-byte character therefore reserves several shares.
        legendX += 28 + 7.5 * double(stations[s].size());
    }
    return svg + "</svg>";
}

// Bars show the count of each reason in the order of the table, and a line over them shows the
// running share. The two use different scales: counts on the left axis, 0 to 100% on the right.
std::string ParetoChart(const Tables &tables) {
    Frame f;
    // The wider margins make room for the slanted reason names below and the percent scale on the
    // right. They must be set before the axis is drawn, since every position is worked out from
    // the frame.
    f.bottom = 90;
    f.right = 56;
    std::string svg = SvgOpen(f, "chart-reasons", "failure reasons, Pareto");
    double top = 0;
    for (const ReasonRow &row : tables.reasons)
        top = std::max(top, double(row.count));
    const double axisTop = YAxis(svg, f, top, "sessions");
    const std::size_t n = std::max<std::size_t>(tables.reasons.size(), 1);
    const double slot = f.plotWidth() / double(n);
    std::string cumulative;
    for (std::size_t i = 0; i < tables.reasons.size(); ++i) {
        const ReasonRow &row = tables.reasons[i];
        const double height = f.plotHeight() * double(row.count) / axisTop;
        const double x = f.left + slot * double(i) + slot * 0.15;
        // The result is used as a class name, and the style sheet colours the bar by it: failed
        // and refused have rules there. No fill is set here, so another result would get the
        // default colour.
        svg += "<rect class=\"bar " + Escaped(row.result) + "\" data-reason=\"" + Escaped(row.code) +
               "\" data-count=\"" + std::to_string(row.count) + "\" x=\"" + Num(x) + "\" y=\"" +
               Num(f.top + f.plotHeight() - height) + "\" width=\"" + Num(slot * 0.7) + "\" height=\"" + Num(height) +
               "\"><title>" + Escaped(row.code + ": " + std::to_string(row.count) + " (" + Percent(row.share) + ")") +
               "</title></rect>";
        const double cx = f.left + slot * (double(i) + 0.5);
        svg += "<text class=\"tick\" transform=\"translate(" + Num(cx + 4) + "," + Num(f.top + f.plotHeight() + 10) +
               ") rotate(-35)\" text-anchor=\"end\">" + Escaped(row.code) + "</text>";
        // The running share is a fraction of the full plot height, not of axisTop. With a plot
        // height of 194, a share of 0.75 lies at 16 + 194 * 0.25 = 64.5.
        cumulative += (i ? " " : "") + Num(cx) + "," + Num(f.top + f.plotHeight() * (1 - row.cumulative));
    }
    // The line and its percent scale are drawn only when there are reasons; otherwise a short
    // message stands in the empty frame.
    if (!tables.reasons.empty()) {
        svg += "<polyline class=\"cumulative\" points=\"" + cumulative + "\"/>";
        for (int p = 0; p <= 100; p += 25) {
            const double y = f.top + f.plotHeight() * (1 - p / 100.0);
            svg += "<text class=\"tick\" x=\"" + Num(f.width - f.right + 6) + "\" y=\"" + Num(y + 4) + "\">" +
                   std::to_string(p) + "%</text>";
        }
    } else {
        svg += "<text class=\"empty\" x=\"" + Num(f.width / 2) + "\" y=\"" + Num(f.height / 2) +
               "\" text-anchor=\"middle\">no failed or refused session</text>";
    }
    return svg + "</svg>";
}

// Builds a histogram of session times and marks the median and the 95th percentile on it. The
// durations must be sorted in rising order, because the first and last are taken as the shortest
// and longest without a search.
std::string TimesChart(const Tables &tables) {
    Frame f;
    std::string svg = SvgOpen(f, "chart-times", "distribution of session times");
    const std::vector<std::int64_t> &times = tables.durationsMs;
    // The bins span the times there are, from a round time below the shortest, so a line whose
    // sessions all take about 5 s shows their spread rather than one bar.
    const double shortest = times.empty() ? 0.0 : double(times.front());
    const double longest = times.empty() ? 1.0 : double(std::max<std::int64_t>(times.back(), 1));
    // Times from 4200 to 5700 ms span 1500, and 1500 / 20 = 75 is rounded up to a step of 100. The
    // lower edge is then 4200 and there are 15 + 1 = 16 bins; the added one holds a longest time
    // that falls exactly on an edge.
    const double step = NiceStep(std::max(longest - shortest, 1.0), 20);
    const double low = std::floor(shortest / step) * step;
    const std::size_t bins = std::size_t(std::floor((longest - low) / step)) + 1;
    std::vector<std::uint64_t> counts(bins);
    for (std::int64_t t : times)
        ++counts[std::min(bins - 1, std::size_t((double(t) - low) / step))];
    // There is always at least one bin, so the largest element exists even when no session has a
    // time.
    const double axisTop = YAxis(svg, f, double(*std::max_element(counts.begin(), counts.end())), "sessions");
    const double width = f.plotWidth() / double(bins);
    const bool seconds = longest >= 2000;
    // Finer steps need more decimals, or neighbouring labels would look alike: a step of 50 ms
    // shows 4.25 s, one of 100 ms shows 4.2 s, and steps of a second or more show none. It has an
    // effect only when the labels are in seconds.
    const int decimals = step < 100 ? 2 : step < 1000 ? 1 : 0;
    auto label = [&](double ms) { return seconds ? Num(ms / 1000, decimals) + " s" : Num(ms, 0) + " ms"; };
    // Rounds up to keep at most six labels: 16 bins give (16 + 5) / 6 = 3, so bins 0, 3, 6, 9, 12
    // and 15 are labelled.
    const std::size_t labelEvery = std::max<std::size_t>(1, (bins + 5) / 6);
    for (std::size_t b = 0; b < bins; ++b) {
        const double height = f.plotHeight() * double(counts[b]) / axisTop;
        const double x = f.left + width * double(b);
        // Empty bins get no bar, but their label below is still written so the axis stays evenly
        // marked.
        if (counts[b] > 0)
            svg += "<rect class=\"bar times\" data-from-ms=\"" + Num(low + step * double(b), 0) + "\" data-count=\"" +
                   std::to_string(counts[b]) + "\" x=\"" + Num(x + 1) + "\" y=\"" +
                   Num(f.top + f.plotHeight() - height) + "\" width=\"" + Num(std::max(width - 2, 1.0)) +
                   "\" height=\"" + Num(height) + "\"><title>" +
                   Escaped(label(low + step * double(b)) + " to " + label(low + step * double(b + 1)) + ": " +
                           std::to_string(counts[b])) +
                   "</title></rect>";
        // The label is centred on the left edge of the bar, as it names the time at which the bin
        // starts.
        if (b % labelEvery == 0)
            svg += "<text class=\"tick\" x=\"" + Num(x) + "\" y=\"" + Num(f.top + f.plotHeight() + 16) +
                   "\" text-anchor=\"middle\">" + Escaped(label(low + step * double(b))) + "</text>";
    }
    // Each label on a line of its own, so the two never cover each other however close they are,
    // and on the side of its line that has room.
    auto marker = [&](const std::optional<std::int64_t> &ms, const char *name, double dy) {
        if (!ms)
            return;
        // Uses the same scale as the bins, from low over all their steps. With low at 4200 and 16
        // bins of 100, a median of 4950 lies at 56 + 408 * 750 / 1600 = 247.25. Values beyond the
        // last bin are held at the right edge.
        const double x = f.left + f.plotWidth() * std::min(1.0, (double(*ms) - low) / (step * double(bins)));
        // Past 60% of the plot width, here 300.8, the label moves to the left of its line so that
        // it does not run out of the drawing.
        const bool left = x > f.left + f.plotWidth() * 0.6;
        svg += "<line class=\"marker\" x1=\"" + Num(x) + "\" x2=\"" + Num(x) + "\" y1=\"" + Num(f.top) + "\" y2=\"" +
               Num(f.top + f.plotHeight()) + "\"/><text class=\"marker-label\" x=\"" + Num(left ? x - 4 : x + 4) +
               "\" y=\"" + Num(f.top + 12 + dy) + "\" text-anchor=\"" + (left ? "end" : "start") + "\">" + name + " " +
               Escaped(Duration(ms)) + "</text>";
    };
    marker(tables.total.medianMs, "median", 0);
    marker(tables.total.p95Ms, "p95", 16);
    svg += "<text class=\"axis\" x=\"" + Num(f.left + f.plotWidth() / 2) + "\" y=\"" + Num(f.height - 20) +
           "\" text-anchor=\"middle\">session time</text>";
    return svg + "</svg>";
}

struct Column {
    const char *key, *heading;
};

// The headings are matched to the cells of MeasureCells by position, so a column has to be added,
// moved or removed in both places.
const Column kMeasureColumns[] = {
    {"sessions", "sessions"},     {"counted", "counted"},
    {"updated", "updated"},       {"config_only", "config-only"},
    {"up_to_date", "up to date"}, {"refused", "refused"},
    {"failed", "failed"},         {"inspected", "inspected"},
    {"yield", "yield"},           {"sessions_per_counted", "sessions / counted"},
    {"median", "median"},         {"p95", "95th pct."},
};

// The value is escaped but the key is not, so keys must be plain literals. They identify a cell
// independently of its column position.
std::string Cell(const char *key, const std::string &value) {
    return "<td data-key=\"" + std::string(key) + "\">" + Escaped(value) + "</td>";
}

// The rate flag must equal the one given to MeasureHeadings for the same table, or the last three
// columns have headings without cells or the reverse.
std::string MeasureCells(const Measures &m, bool rate) {
    const Counts &c = m.counts;
    std::string out = Cell("sessions", std::to_string(c.sessions)) + Cell("counted", std::to_string(c.counted)) +
                      Cell("updated", std::to_string(c.updated)) + Cell("config_only", std::to_string(c.configOnly)) +
                      Cell("up_to_date", std::to_string(c.upToDate)) + Cell("refused", std::to_string(c.refused)) +
                      Cell("failed", std::to_string(c.failed)) + Cell("inspected", std::to_string(c.inspected)) +
                      Cell("yield", Percent(m.yield)) + Cell("sessions_per_counted", Ratio(m.sessionsPerCounted)) +
                      Cell("median", Duration(m.medianMs)) + Cell("p95", Duration(m.p95Ms));
    if (rate)
        out += Cell("units_per_hour", Rate(m.unitsPerHour)) + Cell("units", std::to_string(m.units)) +
               Cell("first_pass_yield", Percent(m.firstPassYield));
    return out;
}

// The labels come before the measure columns, one for each label cell the caller writes in its
// rows. They go into the page unescaped, so they must be literals.
std::string MeasureHeadings(std::initializer_list<const char *> labels, bool rate) {
    std::string out = "<thead><tr>";
    for (const char *label : labels)
        out += "<th>" + std::string(label) + "</th>";
    for (const Column &column : kMeasureColumns)
        out += "<th>" + std::string(column.heading) + "</th>";
    if (rate)
        out += "<th>units / hour</th><th>units</th><th>first-pass yield</th>";
    return out + "</tr></thead>";
}

// The class names tie this sheet to the markup written above and below. A style rule overrides a
// fill attribute, so there is deliberately no colour for a plain bar: one would hide the station
// colours set by UnitsChart. The height of auto lets each chart keep the proportions of its view
// box at any width.
const char *const kStyle = R"(
body{font-family:"DejaVu Sans","Noto Sans","WenQuanYi Micro Hei","Noto Sans CJK SC",sans-serif;margin:24px;color:#1d2329;background:#fff}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d5dbe0;padding-bottom:4px}
.meta{color:#55606a;font-size:13px;margin:2px 0}
.kpis{display:flex;flex-wrap:wrap;gap:12px;margin:16px 0}
.kpi{border:1px solid #d5dbe0;border-radius:6px;padding:8px 14px;min-width:110px}
.kpi .v{font-size:26px;font-weight:bold}.kpi .l{font-size:12px;color:#55606a}
.charts{display:flex;flex-wrap:wrap;gap:16px}
figure{margin:0;flex:1 1 380px;max-width:640px}figcaption{font-size:14px;font-weight:bold;margin-bottom:4px}
svg.chart{width:100%;height:auto;border:1px solid #e3e7ea;border-radius:4px}
svg .grid{stroke:#e3e7ea}svg .tick{font-size:12px;fill:#55606a}svg .axis{font-size:12px;fill:#1d2329}
svg .legend{font-size:12px;fill:#1d2329}svg .bar.failed{fill:#c0392b}svg .bar.refused{fill:#e07b00}
svg .bar.times{fill:#1f6fb2}svg .cumulative{fill:none;stroke:#1d2329;stroke-width:2}
svg .marker{stroke:#1d2329;stroke-dasharray:4 3}svg .marker-label{font-size:11px;fill:#1d2329}
svg .empty{font-size:14px;fill:#55606a}
table{border-collapse:collapse;font-size:13px;margin-bottom:8px}
th,td{border:1px solid #d5dbe0;padding:3px 7px}th{background:#f1f4f6;text-align:left}
td{text-align:right;font-variant-numeric:tabular-nums}td.label{text-align:left;white-space:nowrap}
td.texts{text-align:left}.texts div{margin:1px 0}
.definitions{font-size:13px;color:#33404a;max-width:900px}
)";

} // namespace

// Joins the heading, key figures, charts, tables and definitions in page order. Unlike the text
// report it does not stop when no session matches: the charts are drawn empty and the tables keep
// their headings.
std::string FormatHtml(const Tables &tables, const Heading &heading) {
    // The page is declared as English, so operator texts in the other language get their own lang
    // attribute further down. Browsers use it to choose suitable glyphs and fonts.
    const bool own = SelectedLanguage() == Language::Own;
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Kestrel report</title>\n<style>" +
        std::string(kStyle) + "</style>\n</head>\n<body>\n";
    out += "<h1>Kestrel report</h1>\n";
    out += "<p class=\"meta\">Store: " + Escaped(heading.storePath) + "</p>\n";
    out += "<p class=\"meta\">Filter: " + Escaped(heading.filter.empty() ? "none" : heading.filter) + "</p>\n";
    // As in FormatText, the last time is read on the strength of the first being set.
    if (tables.firstMs)
        out += "<p class=\"meta\">Sessions " + Escaped(Minute(*tables.firstMs, tables.utc)) + " to " +
               Escaped(Minute(*tables.lastMs, tables.utc)) + ", " +
               Escaped(tables.utc ? std::string("UTC") : "local time " + tables.timeZone) + "</p>\n";
    out += "<p class=\"meta\">Generated " + Escaped(heading.generated) + "</p>\n";
    if (heading.unsent)
        out += "<p class=\"meta\">Unsent to the line's store: " + std::to_string(*heading.unsent) + " rows</p>\n";

    const Measures &t = tables.total;
    // Appends straight to the page, so the order of the calls is the order of the boxes. The value
    // is escaped, while the id and label are literals written as they are.
    auto kpi = [&](const char *id, const std::string &value, const char *label) {
        out += "<div class=\"kpi\" id=\"" + std::string(id) + "\"><div class=\"v\">" + Escaped(value) +
               "</div><div class=\"l\">" + label + "</div></div>";
    };
    out += "<div class=\"kpis\">";
    kpi("total-sessions", std::to_string(t.counts.sessions), "sessions");
    kpi("total-counted", std::to_string(t.counts.counted), "devices counted");
    kpi("total-yield", Percent(t.yield), "yield");
    kpi("total-sessions-per-counted", Ratio(t.sessionsPerCounted), "sessions per counted device");
    kpi("total-median", Duration(t.medianMs), "median session time");
    kpi("total-p95", Duration(t.p95Ms), "95th percentile");
    kpi("total-units-per-hour", Rate(t.unitsPerHour), "units per station-hour");
    // This box is left out when no units are known, whereas the tables below always have the
    // first-pass column and show a dash for a missing value.
    if (t.units > 0)
        kpi("total-first-pass-yield", Percent(t.firstPassYield), "first-pass yield");
    out += "</div>\n";

    out += "<div class=\"charts\">\n";
    out += "<figure><figcaption>Units per hour per station</figcaption>" + UnitsChart(tables) + "</figure>\n";
    out += "<figure><figcaption>Failure reasons (Pareto)</figcaption>" + ParetoChart(tables) + "</figure>\n";
    out += "<figure><figcaption>Session times</figcaption>" + TimesChart(tables) + "</figure>\n";
    out += "</div>\n";

    // Passes false for the rate columns here and in the cells below, so the hourly table ends at
    // the 95th percentile.
    out += "<h2>Per station and hour</h2>\n<table id=\"hours\">" + MeasureHeadings({"station", "hour"}, false);
    out += "<tbody>";
    for (const HourRow &row : tables.hours)
        out += "<tr><td class=\"label\" data-key=\"station\">" + Escaped(row.station) +
               "</td><td class=\"label\" data-key=\"hour\">" + Escaped(row.hour) + "</td>" +
               MeasureCells(row.measures, false) + "</tr>";
    out += "</tbody></table>\n";

    out += "<h2>Per station</h2>\n<table id=\"stations\">" + MeasureHeadings({"station"}, true) + "<tbody>";
    for (const StationRow &row : tables.stations)
        out += "<tr><td class=\"label\" data-key=\"station\">" +
               Escaped(row.line.empty() ? row.station : row.station + " (line " + row.line + ")") + "</td>" +
               MeasureCells(row.measures, true) + "</tr>";
    // Written even when there are no stations, so this table always has a last row with the
    // totals.
    out += "<tr class=\"total\"><td class=\"label\" data-key=\"station\">all</td>" + MeasureCells(t, true) + "</tr>";
    out += "</tbody></table>\n";

    out += "<h2>Per model</h2>\n<table id=\"models\">" + MeasureHeadings({"model"}, true) + "<tbody>";
    for (const ModelRow &row : tables.models)
        out += "<tr><td class=\"label\" data-key=\"model\">#" + std::to_string(row.modelIndex) + " " +
               Escaped(row.modelName) + "</td>" + MeasureCells(row.measures, true) + "</tr>";
    out += "</tbody></table>\n";

    out +=
        "<h2>Failure reasons</h2>\n<table id=\"reasons\"><thead><tr><th>reason</th><th>result</th><th>count</th>"
        "<th>share</th><th>cumulative</th><th>operator text</th></tr></thead><tbody>";
    for (const ReasonRow &row : tables.reasons) {
        out += "<tr><td class=\"label\" data-key=\"reason\">" + Escaped(row.code) +
               "</td><td class=\"label\" data-key=\"result\">" + Escaped(row.result) + "</td>" +
               Cell("count", std::to_string(row.count)) + Cell("share", Percent(row.share)) +
               Cell("cumulative", Percent(row.cumulative)) + "<td class=\"texts\">";
        // Each operator text gets a block of its own, so several texts for one reason stand below
        // each other in the same cell.
        for (const std::string &text : row.texts)
            out += std::string("<div") + (own ? " lang=\"zh-CN\"" : "") + ">" + Escaped(text) + "</div>";
        out += "</td></tr>";
    }
    out += "</tbody></table>\n";

    out += "<h2>What the numbers mean</h2>\n<div class=\"definitions\"><p>" + Escaped(kYieldDefinition) + ".</p><p>" +
           Escaped(kTimeDefinition) + ".</p><p>" + Escaped(kUnitsDefinition) + ".</p></div>\n";
    out += "</body>\n</html>\n";
    return out;
}

} // namespace kestrel::report
