// kestrel-report's command line: the time bounds in each form and zone, --import's files, and
// the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kestrel/report/Options.h"

namespace kestrel::report::test {
namespace {

// Lets a test write its arguments as a braced list; the views point at string literals, which
// outlive the parse.
ParseResult Parse(std::vector<std::string_view> arguments) { return ParseCommandLine(arguments); }

// POSIX zone strings count west as positive, so XST-5:30 is UTC+05:30. The flag beside each text
// decides the zone only where the text names none: a Z or an offset wins over it either way.
TEST(ReportOptions, TimeBounds) {
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
    constexpr std::int64_t kDay = 1797897600000; // 2026-12-22T00:00:00Z
    // Local midnight comes 5.5 hours before UTC's, so a bare 2026-12-22 read locally is kDay -
    // 19800000, which is 18:30Z on the 21st.
    constexpr std::int64_t kHalf = 330LL * 60000;
    struct Case {
        const char *text;
        bool utc;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2026-12-22", true, kDay},
        {"2026-12-22", false, kDay - kHalf},
        {"2026-12-22T08:00", false, kDay + 8 * 3600000 - kHalf},
        {"2026-12-22 08:00:30", true, kDay + 8 * 3600000 + 30000},
        {"2026-12-22T08:00Z", false, kDay + 8 * 3600000},
        {"2026-12-22T08:00+01:00", true, kDay + 7 * 3600000},
        {"2026-12-22T08:00-02:30", false, kDay + 10 * 3600000 + 1800000},
        {"2024-02-29", true, 1709164800000},
        {"2026-02-29", true, std::nullopt},
        {"2026-12-22T8:00", true, std::nullopt},
        {"2026-12-22T08", true, std::nullopt},
        {"2026-12-22T08:00+1", true, std::nullopt},
        {"22.12.2026", true, std::nullopt},
        {"today", true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Compares optionals, so a refused text must give no value at all; a zero would fail.
        EXPECT_EQ(ParseTimeBound(c.text, c.utc), c.ms);
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(ReportOptions, AReportsFiltersAndForm) {
    // Mixes the two spellings, "--name value" and "--name=value", which must parse alike.
    const ParseResult parsed = Parse({"--store", "s.sqlite", "--since=2026-12-22", "--until", "2026-12-23", "--utc",
                                      "--station", "st-3", "--line=A", "--model", "M0", "--result", "refused",
                                      "--format", "html", "--output", "r.html"});
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const Options &o = parsed.options;
    EXPECT_EQ(o.format, Format::Html);
    EXPECT_EQ(o.output, std::optional<std::string>("r.html"));
    // --utc after the bounds still applies to them.
    EXPECT_EQ(o.sinceMs, std::optional<std::int64_t>(1797897600000));
    const store::SessionFilter filter = FilterOf(o);
    // A bare date as the upper bound is that day's own midnight, 1797984000000, not the end of the
    // 23rd.
    EXPECT_EQ(filter.untilMs, std::optional<std::int64_t>(1797897600000 + 86400000));
    EXPECT_EQ(filter.station, std::optional<std::string>("st-3"));
    EXPECT_EQ(filter.line, std::optional<std::string>("A"));
    EXPECT_EQ(filter.modelName, std::optional<std::string>("M0"));
    EXPECT_EQ(filter.result, std::optional<std::string>("refused"));
    // The order is fixed and not that of the command line, where --since came first; the bounds
    // are shown as typed, not as milliseconds.
    EXPECT_EQ(FilterText(o), "station st-3, line A, model M0, result refused, since 2026-12-22, until 2026-12-23");
}

TEST(ReportOptions, ImportTakesTheFilesThatFollow) {
    // st-9 is taken as --station's value, and the bare c.jsonl after it still joins the import
    // list. Without --import a bare name is refused as an unknown option, as report.jsonl is in
    // Refusals.
    const ParseResult parsed = Parse({"--import", "a.jsonl", "b.jsonl", "--station", "st-9", "c.jsonl"});
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_TRUE(parsed.options.import);
    EXPECT_EQ(parsed.options.importFiles, (std::vector<std::string>{"a.jsonl", "b.jsonl", "c.jsonl"}));
    EXPECT_EQ(parsed.options.station, std::optional<std::string>("st-9"));
}

TEST(ReportOptions, Refusals) {
    // Each expected text is the start of the message, so the program may add to it without
    // breaking the test.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"report.jsonl"}, "unknown option report.jsonl"},
        {{"--store"}, "--store needs a value"},
        {{"--utc=yes"}, "--utc takes no value"},
        {{"--format", "pdf"}, "--format: pdf is not text, csv, json or html"},
        {{"--result", "ok"}, "--result: ok is not a result"},
        {{"--since", "yesterday"}, "--since: yesterday is not a date"},
        {{"--since", "2026-12-23", "--until", "2026-12-22"}, "--until must be later than --since"},
        {{"--lang", "fr"}, "--lang: fr is not en or zh"},
        {{"--import"}, "--import needs at least one file"},
        {{"--import", "a.jsonl", "--format", "csv"}, "--format has no meaning with --import"},
    };
    for (const auto &[arguments, error] : cases) {
        SCOPED_TRACE(error);
        const ParseResult parsed = Parse(arguments);
        // rfind from position 0 can match only at the very start, so 0 means "begins with".
        // Arguments that were accepted leave no such message, give npos and fail here.
        EXPECT_EQ(parsed.error.rfind(error, 0), 0u) << parsed.error;
    }
}

TEST(ReportOptions, HelpNamesEveryOptionWithin80Columns) {
    const std::string help = UsageText();
    for (const std::string &option : DocumentedOptions())
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // Measures each line without its newline, in bytes: 80 passes, 81 fails. Starting again at end
    // + 1 steps over the newline found.
    for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
}

} // namespace
} // namespace kestrel::report::test
