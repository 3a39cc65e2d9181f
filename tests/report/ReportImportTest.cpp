// The import of JSON Lines records: the same file twice, a file that ends in a piece of a line,
// the older formats without station, line, program version, job and run, lines that are not
// device events, and a store that refuses a row.
#include <gtest/gtest.h>

#include <sstream>

#include "MemoryStore.h"
#include "kestrel/report/Import.h"

namespace kestrel::report::test {
namespace {

// Today's line: as the recorder writes it, with the station's fields.
const std::string kToday =
    R"({"event":"device","time":"2026-12-22T08:41:08.065Z","duration_ms":2,"session":1,"model":{"index":1,"name":"LAB MVAN 全选项"},"link":"wired","result":"updated","reason":null,"system_error":null,"family":null,"counted":true,"count":1,"texts":["发现设备\r\n"],"verified":true,"job":"5f0c2a9e71d84b3a9c6e0f1d2b7a4c88","run":"77","slot":2,"station":"st-4","line":"B","program_version":"1.0.0"})";
// A --record line of an earlier program: job and run, no station, line or program version.
const std::string kOlder =
    R"({"event":"device","time":"2026-12-22T08:41:12.940Z","duration_ms":1000,"session":3,"model":{"index":1,"name":"LAB MVAN 全选项"},"link":"wired","result":"refused","reason":"wrong-model","system_error":null,"counted":false,"count":1,"texts":["发现设备\r\n","型号不匹配，无法升级[2]\r\n"],"job":"5f0c2a9e71d84b3a9c6e0f1d2b7a4c88","run":"5f0c2a9e71d84b3a9c6e0f1d2b7a4c88"})";
// The oldest: no job or run either, and a wireless unit's identity.
const std::string kOldest =
    R"({"event":"device","time":"2026-12-22T08:41:16.799Z","duration_ms":1,"session":5,"model":{"index":3,"name":"W3"},"link":"wireless","result":"failed","reason":"write-failed","counted":false,"count":1,"texts":["设备无应答"],"identity":"0102030405060708090A0B0C"})";

// Runs the import on a string as if it were a file. Without defaults, a line lacking its own
// station is stored under "imported" and with an empty line name.
ImportResult Import(const std::string &text, MemoryStore &store, const ImportDefaults &defaults = {}) {
    std::istringstream in(text);
    return ImportRecords(in, store, defaults);
}

TEST(ReportImport, TheSameFileTwiceAddsNothing) {
    const std::string file = kToday + "\n" + kOlder + "\n" + kOldest + "\n";
    MemoryStore store;
    const ImportResult first = Import(file, store);
    EXPECT_EQ(first.lines, 3u);
    EXPECT_EQ(first.added, 3u);
    EXPECT_TRUE(first.skipped.empty());
    EXPECT_FALSE(first.unterminated);
    // The same store is used again, so its keys of station, job and session are already taken.
    // This holds for the oldest line too, since its made-up job comes out the same each time.
    const ImportResult second = Import(file, store);
    EXPECT_EQ(second.added, 0u);
    EXPECT_EQ(second.alreadyThere, 3u);
    EXPECT_EQ(store.rows.size(), 3u);
}

TEST(ReportImport, EachFormatsFieldsAndTheKeysOfThoseWithout) {
    MemoryStore store;
    // Asserted because the rows are indexed below; the store keeps them in the order of the file.
    ASSERT_EQ(Import(kToday + "\n" + kOlder + "\n" + kOldest + "\n", store).added, 3u);
    const store::SessionRow &today = store.rows[0];
    EXPECT_EQ(today.station, "st-4");
    EXPECT_EQ(today.line, "B");
    EXPECT_EQ(today.job, "5f0c2a9e71d84b3a9c6e0f1d2b7a4c88");
    EXPECT_EQ(today.run, "77");
    EXPECT_EQ(today.slot, 2u);
    EXPECT_EQ(today.programVersion, "1.0.0");
    // 08:41:08.065 is 2468065 ms after kEight, the 1797926400000 of 08:00.
    EXPECT_EQ(today.timeMs, 1797928868065);
    EXPECT_EQ(today.time, "2026-12-22T08:41:08.065Z");
    EXPECT_EQ(today.durationMs, 2);
    EXPECT_EQ(today.modelIndex, 1);
    EXPECT_EQ(today.modelName, "LAB MVAN 全选项");
    EXPECT_EQ(today.result, "updated");
    EXPECT_FALSE(today.reason);
    EXPECT_TRUE(today.counted);
    EXPECT_EQ(today.verified, std::optional<bool>(true));
    // The expected value is a raw string: the line end must be stored as JSON escapes, not as real
    // control characters.
    EXPECT_EQ(today.textsJson, R"(["发现设备\r\n"])");
    // The event is kept character for character as it stood on the line.
    EXPECT_EQ(today.eventJson, kToday);

    const store::SessionRow &older = store.rows[1];
    EXPECT_EQ(older.station, "imported");
    EXPECT_EQ(older.line, "");
    EXPECT_EQ(older.job, "5f0c2a9e71d84b3a9c6e0f1d2b7a4c88");
    EXPECT_EQ(older.programVersion, "");
    EXPECT_EQ(older.reason, std::optional<std::string>("wrong-model"));
    // A line that does not mention verified leaves the field empty, which is distinct from a
    // stored false.
    EXPECT_FALSE(older.verified);

    const store::SessionRow &oldest = store.rows[2];
    // A line without a job gets one made from its own content: the prefix of 7 characters and 16
    // more. The run then takes the same value, and the slot is 0.
    EXPECT_EQ(oldest.job.rfind("import-", 0), 0u);
    EXPECT_EQ(oldest.job.size(), 7u + 16u);
    EXPECT_EQ(oldest.job, ImportedJobId(kOldest));
    EXPECT_EQ(oldest.run, oldest.job);
    EXPECT_EQ(oldest.slot, 0u);
    EXPECT_EQ(oldest.session, 5u);
    EXPECT_EQ(oldest.identity, std::optional<std::string>("0102030405060708090A0B0C"));

    // The station and line given for lines without their own; a line's own stays.
    MemoryStore named;
    Import(kToday + "\n" + kOlder + "\n", named, {std::string("st-9"), std::string("C")});
    EXPECT_EQ(named.rows[0].station, "st-4");
    EXPECT_EQ(named.rows[1].station, "st-9");
    EXPECT_EQ(named.rows[1].line, "C");
}

TEST(ReportImport, TheMadeUpJobDependsOnTheEventNotOnItsSpacingOrKeyOrder) {
    // The keys inside the nested model object are swapped as well, so the order must not matter at
    // either level.
    const std::string respaced =
        R"({ "session" : 5, "event":"device","time":"2026-12-22T08:41:16.799Z","duration_ms":1,"model":{"name":"W3","index":3},"link":"wireless","result":"failed","reason":"write-failed","counted":false,"count":1,"texts":["设备无应答"],"identity":"0102030405060708090A0B0C"} )";
    EXPECT_EQ(ImportedJobId(respaced), ImportedJobId(kOldest));
    std::string otherTime = kOldest;
    otherTime.replace(otherTime.find("16.799"), 6, "16.800");
    EXPECT_NE(ImportedJobId(otherTime), ImportedJobId(kOldest));
    MemoryStore store;
    // The first two lines share station, job and session 5, so the second is already there. The
    // third differs by a millisecond, gets another job and is added.
    EXPECT_EQ(Import(kOldest + "\n" + respaced + "\n" + otherTime + "\n", store).added, 2u);
}

TEST(ReportImport, ALastLineWithoutItsEndIsIgnoredAndSaid) {
    MemoryStore store;
    // Forty characters end inside the time value, so the piece is not valid JSON; it must still
    // not appear among the skipped lines.
    const std::string piece = kOlder.substr(0, 40);
    const ImportResult result = Import(kToday + "\n" + kOlder + "\n" + piece, store);
    // Only lines with an end are counted, so the piece is left out of the 2 but reported by its
    // own number, 3.
    EXPECT_EQ(result.lines, 2u);
    EXPECT_EQ(result.added, 2u);
    EXPECT_EQ(result.unterminated, std::optional<std::uint64_t>(3));
    EXPECT_TRUE(result.skipped.empty());
    // A whole line without its end is on its way in all the same.
    EXPECT_EQ(Import(kOldest, store).unterminated, std::optional<std::uint64_t>(1));
    // The unterminated line was complete JSON, yet nothing was stored; it can be imported once its
    // line end has been written.
    EXPECT_EQ(store.rows.size(), 2u);
}

TEST(ReportImport, LinesThatAreNoDeviceEventsAreSkippedWithTheirNumbers) {
    // If the text to replace is not in the line, find gives npos and replace throws, so a misspelt
    // case fails loudly instead of testing an unchanged line.
    auto with = [](std::string line, const std::string &from, const std::string &to) {
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    struct Case {
        std::string line;
        std::string why; // a part of the reason given
    };
    // Most cases change a single field of a line that is otherwise accepted, so the reason must
    // name that field. 30 February has the right form but is no date, and the empty last line
    // counts as bad JSON.
    const std::vector<Case> cases = {
        {"not json", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"time":"x"})", "no \"event\""},
        {with(kOldest, R"("time":"2026-12-22T08:41:16.799Z")", R"("time":"2026-12-22 08:41")"), "\"time\""},
        {with(kOldest, R"("time":"2026-12-22T08:41:16.799Z")", R"("time":"2026-02-30T08:41:16.799Z")"), "\"time\""},
        {with(kOldest, R"("session":5)", R"("session":0)"), "\"session\""},
        {with(kOldest, R"("result":"failed")", R"("result":"exploded")"), "\"result\""},
        {with(kOldest, R"("counted":false)", R"("counted":"no")"), "\"counted\""},
        {with(kOldest, R"("duration_ms":1)", R"("duration_ms":-1)"), "\"duration_ms\""},
        {with(kOldest, R"("texts":["设备无应答"])", R"("texts":[1])"), "\"texts\""},
        {with(kOldest, R"("link":"wireless")", R"("link":"radio")"), "\"link\""},
        {"", "not JSON"},
    };
    // The bad lines go first, one per case, so case i stands on line i + 1 of the file.
    std::string file;
    for (const Case &c : cases)
        file += c.line + "\n";
    // Well-formed events of a --json capture are passed over and counted, not reported.
    file += R"({"event":"log","text":"发现设备"})"
            "\n"
            R"({"event":"count","value":1})"
            "\n" +
            kOldest + "\n";
    MemoryStore store;
    const ImportResult result = Import(file, store);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(result.skipped.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(result.skipped[i].number, i + 1);
        // Just a part of the reason is compared, so its wording may change as long as it still
        // names the field or the kind of fault.
        EXPECT_NE(result.skipped[i].why.find(cases[i].why), std::string::npos) << result.skipped[i].why;
    }
    EXPECT_EQ(result.otherEvents, 2u);
    EXPECT_EQ(result.added, 1u);
    // The 12 bad lines, the 2 other events and the 1 added row make 15: each line read falls into
    // one of these groups.
    EXPECT_EQ(result.lines, cases.size() + 3);
}

TEST(ReportImport, AStoreThatRefusesARowStopsTheImportThere) {
    MemoryStore store;
    // The first insert finds no rows and succeeds; the second finds one and is refused.
    store.failFrom = 1;
    const ImportResult result = Import(kToday + "\n" + kOlder + "\n" + kOldest + "\n", store);
    EXPECT_EQ(result.added, 1u);
    // The refused line is counted as read, but the third is never reached. The row added before
    // the failure stays in the store, and the error joins the line number to the store's own
    // message.
    EXPECT_EQ(result.lines, 2u);
    EXPECT_EQ(result.error, "line 2: disk full");
}

TEST(ReportImport, RecordTimes) {
    // The fraction may be absent or longer than three digits, but a dot needs digits after it. The
    // time must end in Z, so an offset is refused, as are 24:00:00 and days the month does not
    // have; 29 February 2024 passes as a leap day.
    struct Case {
        const char *text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2026-12-22T08:41:08.065Z", 1797928868065},     {"2026-12-22T08:41:08Z", 1797928868000},
        {"2026-12-22T08:41:08.0651Z", 1797928868065},    {"1970-01-01T00:00:00.000Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800000},         {"2026-12-22T08:41:08.065", std::nullopt},
        {"2026-12-22T08:41:08.065+01:00", std::nullopt}, {"2026-12-22T08:41:08.Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},          {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-12-22T24:00:00Z", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Optionals are compared, so the epoch's valid 0 is not mistaken for a refused time.
        EXPECT_EQ(ParseRecordTime(c.text), c.ms);
    }
}

} // namespace
} // namespace kestrel::report::test
