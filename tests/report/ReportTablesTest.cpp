// The report's tables over the mixed line's rows, number by number, and where its hours fall
// in a time zone whose offset is not whole hours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "MixedLine.h"
#include "kestrel/report/Report.h"

namespace kestrel::report::test {
namespace {

// Sets TZ for the test's lifetime.
class Zone {
public:
    // Must be a named local declared before the code under test, since the zone lasts only until
    // the object is destroyed. tzset makes the C library take up the new value.
    explicit Zone(const char *zone) {
        // Copies the old value before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char *old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the earlier zone even when an ASSERT leaves the test early, so later tests in the
    // process are not affected.
    ~Zone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which is restored by unsetting it and not by setting an
    // empty string.
    std::optional<std::string> old_;
};

// The figures one row must have. An empty yield or sessionsPerCounted means that the row must have
// none, which differs from 0.0; the label serves only to name the row when a check fails.
struct Expected {
    std::string label;
    Counts counts; // sessions, counted, updated, config-only, up-to-date, refused, failed, inspected, attempts
    std::optional<double> yield, sessionsPerCounted;
    std::int64_t medianMs, p95Ms;
    double unitsPerHour;
    std::uint64_t units, firstPassUnits;
};

// An ASSERT in here leaves this function alone: the rest of the row goes unchecked, but the caller
// carries on with the next row.
void ExpectMeasures(const Measures &m, const Expected &e) {
    SCOPED_TRACE(e.label);
    EXPECT_EQ(m.counts.sessions, e.counts.sessions);
    EXPECT_EQ(m.counts.counted, e.counts.counted);
    EXPECT_EQ(m.counts.updated, e.counts.updated);
    EXPECT_EQ(m.counts.configOnly, e.counts.configOnly);
    EXPECT_EQ(m.counts.upToDate, e.counts.upToDate);
    EXPECT_EQ(m.counts.refused, e.counts.refused);
    EXPECT_EQ(m.counts.failed, e.counts.failed);
    EXPECT_EQ(m.counts.inspected, e.counts.inspected);
    EXPECT_EQ(m.counts.attempts, e.counts.attempts);
    // Both must have a value or both lack one before either is dereferenced below.
    ASSERT_EQ(m.yield.has_value(), e.yield.has_value());
    if (e.yield) {
        EXPECT_DOUBLE_EQ(*m.yield, *e.yield);
    }
    ASSERT_EQ(m.sessionsPerCounted.has_value(), e.sessionsPerCounted.has_value());
    if (e.sessionsPerCounted) {
        EXPECT_DOUBLE_EQ(*m.sessionsPerCounted, *e.sessionsPerCounted);
    }
    // The row's median may be absent, and an absent one never equals a number, so this also checks
    // that it is there.
    EXPECT_EQ(m.medianMs, e.medianMs);
    EXPECT_EQ(m.p95Ms, e.p95Ms);
    EXPECT_DOUBLE_EQ(m.unitsPerHour, e.unitsPerHour);
    EXPECT_EQ(m.units, e.units);
    EXPECT_EQ(m.firstPassUnits, e.firstPassUnits);
}

// Nine numbers of one type in the order of Counts' fields, so the compiler cannot notice two that
// are swapped. The six results add up to the sessions: for st-1 at 09, 1 + 1 + 0 + 0 + 1 + 1 = 4.
Counts C(std::uint64_t sessions, std::uint64_t counted, std::uint64_t updated, std::uint64_t configOnly,
         std::uint64_t upToDate, std::uint64_t refused, std::uint64_t failed, std::uint64_t inspected,
         std::uint64_t attempts) {
    return {sessions, counted, updated, configOnly, upToDate, refused, failed, inspected, attempts};
}

TEST(ReportTables, TheMixedLineNumberByNumber) {
    const Tables t = Tabulate(MixedLine(), true);

    ASSERT_EQ(t.hours.size(), 4u);
    const std::vector<Expected> hours = {
        {"st-1 08", C(5, 1, 1, 0, 1, 2, 1, 0, 5), 0.2, 5.0, 1000, 30000, 1, 0, 0},
        // The inspection and the inspection that failed are sessions, never attempts.
        {"st-1 09", C(4, 2, 1, 1, 0, 0, 1, 1, 2), 1.0, 1.0, 2000, 31000, 2, 0, 0},
        {"st-2 08", C(5, 3, 3, 0, 0, 0, 2, 0, 5), 0.6, 5.0 / 3, 29000, 41000, 3, 2, 1},
        // A failure alone: no yield to divide by zero, no sessions per counted device.
        {"st-2 09", C(1, 0, 0, 0, 0, 0, 1, 0, 1), 0.0, std::nullopt, 8000, 8000, 0, 0, 0},
    };
    const std::vector<std::pair<std::string, std::string>> keys = {{"st-1", "2026-12-22 08:00"},
                                                                   {"st-1", "2026-12-22 09:00"},
                                                                   {"st-2", "2026-12-22 08:00"},
                                                                   {"st-2", "2026-12-22 09:00"}};
    // hours, keys and the table run in step, so this also fixes the order of the rows: by station,
    // then by hour.
    for (std::size_t i = 0; i < hours.size(); ++i) {
        EXPECT_EQ(t.hours[i].line, "A");
        EXPECT_EQ(t.hours[i].station, keys[i].first);
        EXPECT_EQ(t.hours[i].hour, keys[i].second);
        // Builds the ISO form from the shown hour by replacing the space at index 10: "2026-12-22
        // 08:00" becomes "2026-12-22T08:00Z".
        EXPECT_EQ(t.hours[i].hourIso, keys[i].second.substr(0, 10) + "T" + keys[i].second.substr(11) + "Z");
        ExpectMeasures(t.hours[i].measures, hours[i]);
    }
    EXPECT_EQ(t.hours[1].hourStartMs, kEight + 60 * kMinute);

    ASSERT_EQ(t.stations.size(), 2u);
    // Ratios come from the sums, not from averaging the hours: 3 counted in 5 + 2 attempts is 3/7,
    // where the mean of 0.2 and 1.0 would be 0.6. sessionsPerCounted is likewise 7 attempts over
    // 3, without the inspections, and 3 counted over two hours is 1.5.
    ExpectMeasures(t.stations[0].measures,
                   {"st-1", C(9, 3, 2, 1, 1, 2, 2, 1, 7), 3.0 / 7, 7.0 / 3, 2000, 31000, 1.5, 0, 0});
    // The hour with nothing but a failure still divides the rate: 3 counted over two hours is 1.5,
    // not 3.
    ExpectMeasures(t.stations[1].measures, {"st-2", C(6, 3, 3, 0, 0, 0, 3, 0, 6), 0.5, 2.0, 20000, 41000, 1.5, 2, 1});
    // One of the two units passed the first time. A station without units, such as st-1, has no
    // first-pass yield, not a yield of zero.
    EXPECT_DOUBLE_EQ(*t.stations[1].measures.firstPassYield, 0.5);
    EXPECT_FALSE(t.stations[0].measures.firstPassYield);

    ASSERT_EQ(t.models.size(), 2u);
    EXPECT_EQ(t.models[0].modelName, "M0");
    // Model 0 worked in four station-hours: st-1 at 08 and 09, st-2 (k2) at 08 and 09.
    ExpectMeasures(t.models[0].measures,
                   {"M0", C(11, 4, 3, 1, 1, 2, 3, 1, 9), 4.0 / 9, 9.0 / 4, 5000, 31000, 1.0, 0, 0});
    EXPECT_EQ(t.models[1].modelIndex, 3);
    // Two counted in a single station-hour give 2.0. The models' sessions and attempts, 11 + 4 and
    // 9 + 4, add up to the total's 15 and 13.
    ExpectMeasures(t.models[1].measures, {"W3", C(4, 2, 2, 0, 0, 0, 2, 0, 4), 0.5, 2.0, 20000, 41000, 2.0, 2, 1});

    // Six counted over four station-hours, two stations of two hours each, is 1.5. The median is
    // the 8th of all 15 durations, and p95 has rank 14.25, rounded up to the 15th, the longest.
    ExpectMeasures(t.total, {"total", C(15, 6, 5, 1, 1, 2, 5, 1, 13), 6.0 / 13, 13.0 / 6, 8000, 41000, 1.5, 2, 1});
    EXPECT_EQ(t.durationsMs.size(), 15u);
    EXPECT_TRUE(std::is_sorted(t.durationsMs.begin(), t.durationsMs.end()));
    EXPECT_EQ(t.firstMs, kEight + 5 * kMinute);
    EXPECT_EQ(t.lastMs, kEight + 85 * kMinute);

    // Failed and refused sessions only, most frequent first, ties by code; their operator texts
    // from the reason table, per link mode that met the reason.
    struct Reason {
        const char *code, *result;
        std::uint64_t count;
        double cumulative;
        std::vector<std::string> texts;
    };
    // The shares are of 7, the 2 refused and 5 failed sessions. The failed inspection is among
    // them although it is no attempt. The wrong-model text keeps its %04X, so it is the table's
    // wording and not one session's message.
    const std::vector<Reason> reasons = {
        {"unplugged", "failed", 2, 2.0 / 7, {"设备无应答"}},
        {"wrong-model", "refused", 2, 4.0 / 7, {"型号不匹配，无法升级[2] / 错误码：%04X"}},
        {"inspect-read-failed", "failed", 1, 5.0 / 7, {"设备无应答"}},
        {"receiver-unplugged", "failed", 1, 6.0 / 7, {"dongle已断开"}},
        {"write-failed", "failed", 1, 1.0, {"设备无应答"}},
    };
    ASSERT_EQ(t.reasons.size(), reasons.size());
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        SCOPED_TRACE(reasons[i].code);
        EXPECT_EQ(t.reasons[i].code, reasons[i].code);
        EXPECT_EQ(t.reasons[i].result, reasons[i].result);
        EXPECT_EQ(t.reasons[i].count, reasons[i].count);
        EXPECT_DOUBLE_EQ(t.reasons[i].share, double(reasons[i].count) / 7);
        EXPECT_DOUBLE_EQ(t.reasons[i].cumulative, reasons[i].cumulative);
        EXPECT_EQ(t.reasons[i].texts, reasons[i].texts);
    }
}

TEST(ReportTables, HoursAreTheLocalClocksEvenInAHalfHourZone) {
    const Zone zone("XST-5:30"); // UTC+05:30, no daylight saving
    const Tables t = Tabulate(MixedLine(), false);
    // st-1's sessions from 08:05Z to 08:20Z are 13:35 to 13:50 there; 08:40Z to 09:25Z are 14:10 to 14:55.
    ASSERT_GE(t.hours.size(), 2u);
    EXPECT_EQ(t.hours[0].hour, "2026-12-22 13:00");
    EXPECT_EQ(t.hours[0].hourIso, "2026-12-22T13:00+05:30");
    // 13:00 at +05:30 is 07:30Z, half an hour before kEight. Rounding down in UTC and shifting
    // afterwards would give 13:30. The session at 08:40Z thus falls in the second hour, which
    // makes 4 and 5 where UTC has 5 and 4.
    EXPECT_EQ(t.hours[0].hourStartMs, kEight - 30 * kMinute);
    EXPECT_EQ(t.hours[0].measures.counts.sessions, 4u);
    EXPECT_EQ(t.hours[1].hour, "2026-12-22 14:00");
    EXPECT_EQ(t.hours[1].measures.counts.sessions, 5u);
    EXPECT_EQ(t.timeZone, "XST (+05:30)");
}

TEST(ReportTables, PercentilesByNearestRank) {
    const std::vector<std::int64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        std::vector<std::int64_t> values;
        double p;
        std::optional<std::int64_t> expected;
    };
    // The rank is p percent of the count, rounded up, and the result is a value from the list,
    // never one between two: p50 of {1, 2} is 1. Of ten values p95 has rank 9.5 and takes the
    // 10th, while p90 is exactly 9 and must not be rounded up further. The lists are in ascending
    // order.
    for (const Case &c : std::vector<Case>{{{}, 50, std::nullopt},
                                           {{7}, 50, 7},
                                           {{7}, 95, 7},
                                           {{1, 2}, 50, 1},
                                           {ten, 50, 5},
                                           {ten, 95, 10},
                                           {ten, 90, 9},
                                           {ten, 100, 10}}) {
        SCOPED_TRACE(std::to_string(c.values.size()) + " values, p" + std::to_string(c.p));
        EXPECT_EQ(Percentile(c.values, c.p), c.expected);
    }
}

TEST(ReportTables, NoRowsMakeEmptyTablesWithoutADivisionByZero) {
    const Tables t = Tabulate({}, true);
    EXPECT_TRUE(t.hours.empty());
    EXPECT_TRUE(t.reasons.empty());
    EXPECT_EQ(t.total.counts.sessions, 0u);
    // With no rows the ratios and percentiles are absent, while the rate is a plain number and has
    // to be 0.0, not the NaN of 0 / 0.
    EXPECT_FALSE(t.total.yield);
    EXPECT_FALSE(t.total.medianMs);
    EXPECT_EQ(t.total.unitsPerHour, 0.0);
}

} // namespace
} // namespace kestrel::report::test
