// --parallel's pieces without processes: the workers' command lines, what a worker's printer
// writes into its pipe, and how the parent merges the workers' lines into one output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrel/cli/EventPrinter.h"
#include "kestrel/cli/Options.h"
#include "kestrel/cli/Parallel.h"

namespace kestrel::cli {
namespace {

// Each row is one command line and the outcome expected of it: 1, 3 and 9 are taken, while 0, 10,
// -2 and a missing value must make the parse fail. The value may follow as its own argument or
// after an equals sign.
TEST(CliParallelOptions, TakesOneToNineWorkersAndNothingElse) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::optional<unsigned> parallel;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{"--parallel", "3"}, 3u, true},
        {{"--parallel=9"}, 9u, true},
        {{"--parallel", "1"}, 1u, true},
        {{"--parallel", "0"}, std::nullopt, false},
        {{"--parallel", "10"}, std::nullopt, false},
        {{"--parallel", "-2"}, std::nullopt, false},
        {{"--parallel"}, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.arguments.begin(), c.arguments.end())));
        const ParseResult parsed = ParseCommandLine(c.arguments);
        EXPECT_EQ(parsed.ok(), c.ok) << parsed.error;
        // For a refused line only the failure counts; what the options then hold is left open.
        if (c.ok) {
            EXPECT_EQ(parsed.options.parallel, c.parallel);
        }
    }
}

TEST(CliParallelOptions, AWorkerGetsEveryOptionButParallelAndItsSlot) {
    // In the two-argument form the value must go along with the option, or a stray "3" would be
    // left in the worker's command line. The slot is added last, as a single argument.
    EXPECT_EQ(WorkerArguments({"--json", "--parallel", "3", "--devices", "4", "--record", "/tmp/r"}, 2),
              (std::vector<std::string>{"--json", "--devices", "4", "--record", "/tmp/r", "--worker-slot=2"}));
    // A slot already on the command line is dropped with its value, so slot 5 replaces 7 and the
    // worker sees just one.
    EXPECT_EQ(WorkerArguments({"--parallel=5", "--model=0", "--worker-slot", "7"}, 5),
              (std::vector<std::string>{"--model=0", "--worker-slot=5"}));
    // A worker's command line parses back to the same options with its slot.
    std::vector<std::string> worker = WorkerArguments({"--parallel", "2", "--devices", "3", "--json"}, 1);
    // The views point into the strings of `worker`, so that vector has to stay alive and unchanged
    // while they are parsed.
    const ParseResult parsed = ParseCommandLine(std::vector<std::string_view>(worker.begin(), worker.end()));
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_FALSE(parsed.options.parallel);
    EXPECT_EQ(parsed.options.workerSlot, 1u);
    EXPECT_EQ(parsed.options.devices, 3u);
    EXPECT_TRUE(parsed.options.json);
}

// What a worker's printer writes: its events tagged with its slot, count and end as control lines.
std::string WorkerOutput(OutputStyle style, unsigned slot) {
    std::string out;
    // The printer's callback appends to `out` by reference, so `out` is declared first and
    // outlives the printer.
    EventPrinter printer(style, [&](std::string_view piece) { out += piece; });
    // The slot is set before the first event, since the tag is expected on every one of them.
    printer.setSlot(slot);
    printer.viewText(u"发现设备\r\n第二行\r\n");
    // This text has no line ending, yet it must still come out: as a progress event with percent
    // 40 in JSON, as a line of its own in text.
    printer.viewText(u"当前进度 40%");
    printer.count(2);
    printer.end(2, "stopped");
    return out;
}

TEST(CliParallelWorker, TagsEveryEventWithItsSlotAndSendsCountAndEndAsControlLines) {
    // The two text lines stay one log event in JSON. Control lines start with the byte 0x1e and
    // carry no slot.
    EXPECT_EQ(WorkerOutput(OutputStyle::Json, 4),
              "{\"event\":\"log\",\"text\":\"发现设备\\r\\n第二行\\r\\n\",\"slot\":4}\n"
              "{\"event\":\"progress\",\"percent\":40,\"slot\":4}\n"
              "\x1e{\"event\":\"count\",\"value\":2}\n"
              "\x1e{\"event\":\"end\",\"count\":2,\"reason\":\"stopped\"}\n");
    // In text style each line gets its own [3] prefix, but the control lines stay JSON, the same
    // bytes as in the other style.
    EXPECT_EQ(WorkerOutput(OutputStyle::Lines, 3),
              "[3] 发现设备\n[3] 第二行\n[3] 当前进度 40%\n"
              "\x1e{\"event\":\"count\",\"value\":2}\n"
              "\x1e{\"event\":\"end\",\"count\":2,\"reason\":\"stopped\"}\n");
}

TEST(CliParallelMerge, PassesLinesOnAndSumsTheCountsIntoOneCountAndOneEnd) {
    for (const OutputStyle style : {OutputStyle::Json, OutputStyle::Lines}) {
        const bool json = style == OutputStyle::Json;
        SCOPED_TRACE(json ? "json" : "text");
        std::string out;
        OutputMerge merge(style, [&](std::string_view piece) { out += piece; });
        // The first count is printed even though it is zero.
        merge.workerLine(1, "\x1e{\"event\":\"count\",\"value\":0}");
        merge.workerLine(2, "\x1e{\"event\":\"count\",\"value\":0}"); // the total did not change
        merge.workerLine(2, "[2] 发现设备");
        merge.workerLine(2, "\x1e{\"event\":\"count\",\"value\":1}");
        // A worker's count is its running total, not an increment: worker 2 stands at 1 and worker
        // 1 now at 2, so the merged count becomes 3.
        merge.workerLine(1, "\x1e{\"event\":\"count\",\"value\":2}");
        // A worker's end line prints nothing by itself; its reason is kept for reason().
        merge.workerLine(1, "\x1e{\"event\":\"end\",\"count\":2,\"reason\":\"stopped\"}");
        merge.workerLine(2, "\x1e{\"event\":\"end\",\"count\":1,\"reason\":\"timeout\"}");
        EXPECT_EQ(merge.total(), 3u);
        EXPECT_EQ(merge.reason(1), "stopped");
        EXPECT_EQ(merge.reason(2), "timeout");
        // Worker 3 sent no end line, which gives an empty reason.
        EXPECT_EQ(merge.reason(3), "");
        // The reason of the merged end comes from the caller, not from either worker's "stopped"
        // or "timeout".
        merge.end("devices");
        // The worker's ordinary line passes through unchanged in both styles, with the line ending
        // put back; just the count and end lines follow the style.
        EXPECT_EQ(out,
                  json ? "{\"event\":\"count\",\"value\":0}\n[2] 发现设备\n{\"event\":\"count\",\"value\":1}\n"
                         "{\"event\":\"count\",\"value\":3}\n{\"event\":\"end\",\"count\":3,\"reason\":\"devices\"}\n"
                       : "count: 0\n[2] 发现设备\ncount: 1\ncount: 3\nended (devices): 3 counted\n");
    }
}

} // namespace
} // namespace kestrel::cli
