// The report's forms: the text within 80 columns, CSV one row per station-hour, and the HTML
// page opened in headless Chromium, whose tables and charts must say the JSON report's numbers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "MixedLine.h"
#include "kestrel/report/Report.h"

namespace kestrel::report::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// These tests pass the shared mixed-line rows through Tabulate and hand the resulting tables to
// the text, CSV, JSON and HTML formatters. Text and CSV are compared with figures worked out by
// hand. The HTML is written to a temporary folder, loaded by headless Chromium and dumped back as
// a DOM, from which regular expressions pull table cells and chart attributes to set against the
// JSON report built from the same tables. Most tests add a row with an awkward station name, which
// shifts the totals and can change which row comes first.
const Heading kHeading{"/var/lib/kestrel/records.sqlite", "line A", "2026-12-22T12:00:00.000Z"};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ReportText, FitsEightyColumnsAndSaysTheTotalsAndWhatYieldMeans) {
    std::vector<store::SessionRow> rows = MixedLine();
    // A station and a model whose names leave no room for the numbers beside them.
    rows.push_back(MixedRow("night-shift-station-of-the-second-line-east", "n1", 1, 10, 3000, 0, "wired", "updated",
                            std::nullopt, true));
    rows.back().modelName = "LAB MVAN 全选项 with a long name for its row";
    const std::string text = FormatText(Tabulate(rows, true), kHeading);
    // The width is measured in terminal columns, not bytes: a Chinese character takes three bytes
    // in UTF-8 but two columns, so size() would give the wrong limit.
    for (const std::string &line : Lines(text)) {
        SCOPED_TRACE(line);
        EXPECT_LE(DisplayWidth(line), 80u);
    }
    // Wrapping may break the totals sentence at any space, so line ends become spaces before the
    // search.
    std::string joined = text;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    // Of the 16 sessions the two of inspection job j2 are no attempts, which leaves 14: 7 counted
    // / 14 is 50.0%, and 14 / 7 is 2.00. Of the two identified units, AA failed first and BB
    // passed at once, hence 50.0% of 2.
    EXPECT_NE(joined.find("Total: 16 sessions, 7 devices counted, yield 50.0%, 2.00 sessions per counted device, "
                          "first-pass yield 50.0% of 2 units."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("yield = counted devices / attempts"), std::string::npos);
    // MixedRow leaves textsJson as an empty list, so these message texts come from the report
    // itself and not from the rows.
    EXPECT_NE(text.find("型号不匹配，无法升级[2] / 错误码：%04X"), std::string::npos);
    // Searched in the unjoined text, so the long name and its line must stay together on one
    // output line.
    EXPECT_NE(text.find("night-shift-station-of-the-second-line-east (line A)"), std::string::npos);
    // The st-1 08:00 row: 5 sessions, 1 counted, 1 updated, 0, 1 up to date, 2 refused, 1 failed,
    // 0 inspected, yield 20.0%, 5.00 sessions per counted device, median 1.0s, p95 30.0s.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(2026-12-22 08:00 +5 +1 +1 +0 +1 +2 +1 +0 +20\.0% +5\.00 +1\.0s +30\.0s)")))
        << text;
}

TEST(ReportText, DisplayWidthCountsWideCharactersTwice) {
    // The full-width colon counts as two columns like the characters before it, the line end as
    // none, and the ellipsis as one. Mixed text adds up: six Latin letters and three Chinese
    // characters make 12.
    struct Case {
        const char *text;
        std::size_t width;
    } cases[] = {{"", 0}, {"abc", 3}, {"设备无应答", 10}, {"错误码：", 8}, {"a\r\n", 1}, {"dongle已断开", 12},
                 {"…", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayWidth(c.text), c.width);
    }
}

TEST(ReportCsv, OneHeaderRowAndOneQuotedRowPerStationHour) {
    std::vector<store::SessionRow> rows = MixedLine();
    rows.push_back(MixedRow("st \"3\", east", "e1", 1, 10, 3000, 0, "wired", "updated", std::nullopt, true));
    const std::string csv = FormatCsv(Tabulate(rows, true));
    std::vector<std::string> lines;
    // Collects just the pieces that end in CR LF; text after the last one would be dropped here,
    // which is why the ending of the whole string is checked separately below.
    for (std::size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(csv.substr(at, end - at));
    // The header and five station-hours: one for the added station and two each for st-1 and st-2.
    // The session at minute 60 already belongs to 09:00.
    ASSERT_EQ(lines.size(), 6u) << csv;
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
    EXPECT_EQ(lines[0].rfind("line,station,hour,sessions,counted,", 0), 0u);
    // The added station sorts before st-1 because a space is lower than a hyphen. Its comma and
    // quotes force the field into quotes, with each inner quote doubled.
    EXPECT_EQ(lines[1],
              "A,\"st \"\"3\"\", east\",2026-12-22T08:00Z,1,1,1,0,0,0,0,0,1,1.0000,1.0000,3000,3000,1.0000,0,");
    // One counted device in five attempts gives 0.2000, and the inverse 5.0000. The sorted
    // durations are 1000, 1000, 1000, 12000 and 30000 ms, so the median is 1000.
    EXPECT_EQ(lines[2], "A,st-1,2026-12-22T08:00Z,5,1,1,0,1,2,1,0,5,0.2000,5.0000,1000,30000,1.0000,0,");
    // No counted device: the ratio is left empty, not infinite.
    EXPECT_EQ(lines[5], "A,st-2,2026-12-22T09:00Z,1,0,0,0,0,0,1,0,1,0.0000,,8000,8000,0.0000,0,");
}

std::string ReadAll(const fs::path &path) {
    // A file that cannot be opened yields an empty string, which the caller notices by the absent
    // closing html tag.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Percent(const json &value) {
    // A ratio without a denominator is null in the JSON and a dash on the page. Others are
    // compared as text, so the rounding to one decimal must match the page's: 0.5 becomes 50.0%.
    if (value.is_null())
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", value.get<double>() * 100);
    return text;
}

// The cells of each body row of the table `id` in a DOM, key by key.
std::vector<std::map<std::string, std::string>> TableRows(const std::string &dom, const std::string &id) {
    std::vector<std::map<std::string, std::string>> rows;
    const std::size_t start = dom.find("<table id=\"" + id + "\"");
    const std::size_t end = dom.find("</table>", start);
    // A missing table gives no rows, so the caller's size assertion fails instead of the substr
    // call.
    if (start == std::string::npos || end == std::string::npos)
        return rows;
    const std::string table = dom.substr(start, end - start);
    // The lazy groups stop at the first closing tag, so neighbouring rows and cells are not
    // merged. The dot does not match a line break, so a row must stand on one line of the DOM.
    static const std::regex row(R"re(<tr[^>]*>(.*?)</tr>)re"),
        cell(R"re(<td[^>]*data-key="([a-z_]+)"[^>]*>(.*?)</td>)re");
    for (std::sregex_iterator r(table.begin(), table.end(), row), done; r != done; ++r) {
        // The inner iterator keeps pointers into this string, so it needs a named copy that
        // outlives the loop.
        const std::string content = (*r)[1];
        std::map<std::string, std::string> cells;
        for (std::sregex_iterator c(content.begin(), content.end(), cell); c != done; ++c)
            cells[(*c)[1]] = (*c)[2];
        // Rows without a keyed td cell, such as a header row, are left out, so indexes line up
        // with the JSON rows.
        if (!cells.empty())
            rows.push_back(cells);
    }
    return rows;
}

// The counts of a JSON row as the page's cells write them.
void ExpectCounts(const std::map<std::string, std::string> &cells, const json &row) {
    for (const char *key :
         {"sessions", "counted", "updated", "config_only", "up_to_date", "refused", "failed", "inspected"}) {
        SCOPED_TRACE(key);
        // Leaves just this helper when a cell is missing, before at() would throw.
        ASSERT_TRUE(cells.count(key));
        EXPECT_EQ(cells.at(key), std::to_string(row[key].get<std::uint64_t>()));
    }
    EXPECT_EQ(cells.at("yield"), Percent(row["yield"]));
}

TEST(ReportHtml, ChromiumReadsTheJsonReportsNumbersFromThePage) {
    const std::string chromium = KESTREL_CHROMIUM;
    // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing; that fails the
    // test rather than skipping it.
    ASSERT_FALSE(chromium.empty() || chromium.find("NOTFOUND") != std::string::npos) << "chromium is not installed";
    std::vector<store::SessionRow> rows = MixedLine();
    // A station name that must come out as text, never as markup.
    rows.push_back(
        MixedRow("<b>st&3</b>", "e1", 1, 10, 3000, 0, "wired", "refused", std::string("boot-too-old"), false));
    // Both formatters get the same tables, so a difference found below lies in the formatting and
    // not in the counting.
    const Tables tables = Tabulate(rows, true);
    const std::string html = FormatHtml(tables, kHeading);
    const json report = json::parse(FormatJson(tables, kHeading));

    // Self-contained: nothing to fetch, no script.
    for (const char *outside : {"<script", "src=", "href=", "url(", "@import", "http:", "https:"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;

    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("kestrel-report-html-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path page = folder / "report.html";
    // The temporary stream is closed at the end of this statement, so the page is complete on disk
    // before Chromium opens it.
    std::ofstream(page, std::ios::binary) << html;
    const fs::path dumped = folder / "dom.html";
    // The profile lies in the test's own folder, apart from a user's. If Chromium hangs, timeout
    // ends it after 60 seconds with a nonzero status, which the assertion below catches.
    const std::string command = "timeout 60 '" + chromium +
                                "' --headless --no-sandbox --disable-gpu --user-data-dir='" +
                                (folder / "profile").string() + "' --dump-dom 'file://" + page.string() + "' > '" +
                                dumped.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string dom = ReadAll(dumped);
    fs::remove_all(folder);
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;

    const auto hours = TableRows(dom, "hours");
    const json &hourRows = report["hours"]["rows"];
    ASSERT_EQ(hours.size(), hourRows.size());
    for (std::size_t i = 0; i < hours.size(); ++i) {
        SCOPED_TRACE("hour row " + std::to_string(i));
        ExpectCounts(hours[i], hourRows[i]);
    }
    // The added station comes first because the less-than sign sorts before letters. Had the page
    // written the name raw, the DOM would hold a real b element here instead of entities.
    EXPECT_EQ(hours[0].at("station"), "&lt;b&gt;st&amp;3&lt;/b&gt;"); // as text in the DOM
    EXPECT_EQ(hourRows[0]["station"], "<b>st&3</b>");

    const auto stations = TableRows(dom, "stations");
    const json &stationRows = report["stations"]["rows"];
    ASSERT_EQ(stations.size(), stationRows.size() + 1); // and the total
    for (std::size_t i = 0; i < stationRows.size(); ++i)
        ExpectCounts(stations[i], stationRows[i]);
    // The total is the last body row of the stations table, one past the JSON's station rows.
    ExpectCounts(stations.back(), report["total"]);
    EXPECT_EQ(stations.back().at("first_pass_yield"), Percent(report["total"]["first_pass_yield"]));

    const auto models = TableRows(dom, "models");
    ASSERT_EQ(models.size(), report["models"]["rows"].size());
    for (std::size_t i = 0; i < models.size(); ++i)
        ExpectCounts(models[i], report["models"]["rows"][i]);

    const auto reasons = TableRows(dom, "reasons");
    const json &reasonRows = report["reasons"]["rows"];
    ASSERT_EQ(reasons.size(), reasonRows.size());
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        EXPECT_EQ(reasons[i].at("reason"), reasonRows[i]["reason"].get<std::string>());
        EXPECT_EQ(reasons[i].at("count"), std::to_string(reasonRows[i]["count"].get<std::uint64_t>()));
        EXPECT_EQ(reasons[i].at("cumulative"), Percent(reasonRows[i]["cumulative"]));
    }

    // The charts: a Pareto bar per reason in the table's order, the units bars, every session in
    // the histogram.
    static const std::regex paretoBar(R"re(data-reason="([^"]*)" data-count="(\d+)")re");
    std::vector<std::pair<std::string, std::string>> bars;
    for (std::sregex_iterator it(dom.begin(), dom.end(), paretoBar), done; it != done; ++it)
        bars.emplace_back((*it)[1], (*it)[2]);
    // Equal sizes are asserted first because the loop indexes both lists; the bars keep their
    // order in the DOM, so the sequence is checked too.
    ASSERT_EQ(bars.size(), reasonRows.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_EQ(bars[i].first, reasonRows[i]["reason"].get<std::string>());
        EXPECT_EQ(bars[i].second, std::to_string(reasonRows[i]["count"].get<std::uint64_t>()));
    }
    std::uint64_t units = 0, timed = 0;
    // The times pattern needs data-from-ms right before data-count, which keeps the Pareto bars'
    // data-count out of the sum.
    static const std::regex unitsBar(R"re(data-units="(\d+)")re"),
        timesBar(R"re(data-from-ms="\d+" data-count="(\d+)")re");
    for (std::sregex_iterator it(dom.begin(), dom.end(), unitsBar), done; it != done; ++it)
        units += std::stoull((*it)[1]);
    for (std::sregex_iterator it(dom.begin(), dom.end(), timesBar), done; it != done; ++it)
        timed += std::stoull((*it)[1]);
    // With this test's rows the bars must add up to 6 counted devices and 16 sessions; the added
    // row was refused and counts as a session alone.
    EXPECT_EQ(units, report["total"]["counted"].get<std::uint64_t>());
    EXPECT_EQ(timed, report["total"]["sessions"].get<std::uint64_t>());
}

} // namespace
} // namespace kestrel::report::test
