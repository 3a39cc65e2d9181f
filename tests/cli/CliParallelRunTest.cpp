// The policy of a --parallel run over a scripted pool, without processes: which workers start
// with which command lines, when every worker is stopped, what the run prints and its exit code.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kestrel/cli/Options.h"
#include "kestrel/cli/Parallel.h"
#include "kestrel/cli/WorkerPool.h"

namespace kestrel::cli {
namespace {

using Kind = WorkerEvent::Kind;

// Builders for the scripts below. Slots count from 1; an event that comes from no single worker,
// such as a stop request, carries slot 0.
WorkerEvent Out(unsigned slot, std::string line) { return {Kind::Output, slot, std::move(line), 0}; }
WorkerEvent Err(unsigned slot, std::string line) { return {Kind::Error, slot, std::move(line), 0}; }
WorkerEvent Exit(unsigned slot, int code) { return {Kind::Exit, slot, {}, code}; }
WorkerEvent StopRequest() { return {Kind::StopRequest, 0, {}, 0}; }
// The leading \x1e byte sets these lines apart from ordinary output: a line without it is passed
// on as it stands, while a marked count goes into the run's total and is printed anew without the
// byte. The escape ends at the brace, since that is no hex digit. `value` is the worker's running
// total, not an increment.
WorkerEvent Count(unsigned slot, unsigned value) {
    return Out(slot, "\x1e{\"event\":\"count\",\"value\":" + std::to_string(value) + "}");
}
// A worker's end line is not printed either; its reason can become the reason of the run's single
// end line.
WorkerEvent End(unsigned slot, unsigned count, const std::string &reason) {
    return Out(slot, "\x1e{\"event\":\"end\",\"count\":" + std::to_string(count) + ",\"reason\":\"" + reason + "\"}");
}

// Hands out `script` one event at a time and notes what the run asked of it.
class ScriptedPool : public WorkerPool {
public:
    // With the default 0 no start is refused, because the workers are numbered from 1.
    explicit ScriptedPool(std::deque<WorkerEvent> script, unsigned refusedSlot = 0)
        : script_(std::move(script)), refusedSlot_(refusedSlot) {}

    // A refused start leaves no entry in `started`, so that list holds only the workers that
    // really began.
    bool start(unsigned slot, const std::vector<std::string> &arguments, std::string &error) override {
        if (slot == refusedSlot_) {
            error = "no such file";
            return false;
        }
        started.emplace_back(slot, arguments);
        return true;
    }
    // Only notes the moment. The script goes on unchanged, so whatever the workers do after a stop
    // must be written into it.
    void stopAll() override { stopsAfter.push_back(handedOut); }
    std::optional<WorkerEvent> next() override {
        if (script_.empty())
            return std::nullopt;
        // Counted before the event is returned, so a stop caused by the fourth event is noted as
        // 4, and one made before the first event as 0.
        ++handedOut;
        WorkerEvent event = script_.front();
        script_.pop_front();
        return event;
    }

    std::vector<std::pair<unsigned, std::vector<std::string>>> started;
    std::vector<unsigned> stopsAfter; // for each stopAll, how many events had been handed out
    unsigned handedOut = 0;

private:
    std::deque<WorkerEvent> script_;
    unsigned refusedSlot_;
};

struct RunResult {
    int code = -1;
    std::string out;
    std::string messages;
};

RunResult RunScript(ScriptedPool &pool, std::vector<std::string_view> arguments) {
    // The raw arguments are needed beside the parsed options, because each worker's command line
    // is built from them. The check is an EXPECT because a fatal ASSERT cannot be used in a
    // function that returns a value.
    const ParseResult parsed = ParseCommandLine(arguments);
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    RunResult run;
    run.code = RunWorkers(
        pool, parsed.options, arguments, "run-7", OutputStyle::Json, [&](std::string_view text) { run.out += text; },
        [&](std::string_view text) { run.messages += text; });
    return run;
}

TEST(CliParallelRun, StartsEveryWorkerWithItsSlotAndTheRunAndMergesWhatTheyPrint) {
    ScriptedPool pool({Count(1, 0), Err(2, "kestrel-cli: no comm"), Out(2, "{\"event\":\"log\",\"slot\":2}"),
                       Count(2, 1), End(2, 1, "stopped"), Exit(2, 0), End(1, 0, "stopped"), Exit(1, 0)});
    const RunResult run = RunScript(pool, {"--parallel", "2", "--json"});
    ASSERT_EQ(pool.started.size(), 2u);
    for (unsigned slot = 1; slot <= 2; ++slot) {
        EXPECT_EQ(pool.started[slot - 1].first, slot);
        EXPECT_EQ(pool.started[slot - 1].second, WorkerArguments({"--parallel", "2", "--json"}, slot, "run-7"));
    }
    EXPECT_TRUE(pool.stopsAfter.empty()) << "the workers ended by themselves";
    EXPECT_EQ(run.code, kExitOk);
    // The run's count is the sum of each worker's latest value: 0, then 0 + 1 = 1. The two worker
    // end lines become one, and the log line passes through unchanged.
    EXPECT_EQ(run.out,
              "{\"event\":\"count\",\"value\":0}\n{\"event\":\"log\",\"slot\":2}\n"
              "{\"event\":\"count\",\"value\":1}\n{\"event\":\"end\",\"count\":1,\"reason\":\"stopped\"}\n");
    EXPECT_EQ(run.messages, "[2] kestrel-cli: no comm\n");
}

TEST(CliParallelRun, TheDevicesAskedForStopEveryWorkerOnceAndEndTheRunAsDone) {
    // Worker 2 counts the third device at the fourth event; a session under way still ends and
    // is counted, and the workers' exits after the stop (SIGTERM) are no failure.
    ScriptedPool pool({Count(1, 1), Count(1, 2), Count(2, 0), Count(2, 1), Count(1, 3), End(1, 3, "stopped"),
                       Exit(1, kExitFailure), End(2, 1, "stopped"), Exit(2, 0)});
    const RunResult run = RunScript(pool, {"--parallel", "2", "--devices", "3", "--json"});
    // The totals after each count are 1, 2, 2 + 0 = 2 and 2 + 1 = 3, so the stop falls on event 4.
    // The fifth event makes it 3 + 1 = 4, which is still at or over the limit but brings no second
    // stop, and 4 is what the end line reports.
    EXPECT_EQ(pool.stopsAfter, std::vector<unsigned>{4});
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_NE(run.out.find("{\"event\":\"end\",\"count\":4,\"reason\":\"devices\"}\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.messages, "");
}

TEST(CliParallelRun, TheFirstWorkerToFailGivesTheRunItsCodeAndReason) {
    struct Case {
        const char *name;
        std::deque<WorkerEvent> script;
        int code;
        std::string reason;
        // Events handed out when the one expected stopAll came. In the first case this is 3, not
        // 2: the end line only supplies the reason, and it is the failing exit after it that stops
        // the others.
        unsigned stoppedAfter;
    };
    const std::vector<Case> cases = {
        {"with its end line",
         {Count(1, 0), End(2, 0, "timeout"), Exit(2, kExitFailure), Exit(1, kExitOk)},
         kExitFailure,
         "timeout",
         3},
        {"without one", {Exit(1, kExitNoComm), End(2, 0, "stopped"), Exit(2, kExitOk)}, kExitNoComm, "failure", 1},
        {"the later failure is not the run's",
         {End(2, 0, "damaged"), Exit(2, kExitDamaged), End(1, 0, "timeout"), Exit(1, kExitFailure)},
         kExitDamaged,
         "damaged",
         2},
        {"a failure once stopped is none",
         {StopRequest(), End(1, 0, "stopped"), Exit(1, kExitFailure), Exit(2, kExitOk)},
         kExitOk,
         "stopped",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPool pool(c.script);
        const RunResult run = RunScript(pool, {"--parallel", "2", "--json"});
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(pool.stopsAfter, std::vector<unsigned>{c.stoppedAfter});
        const std::string end = "{\"event\":\"end\",\"count\":0,\"reason\":\"" + c.reason + "\"}\n";
        // Without this check a shorter output would make the subtraction below wrap round and
        // substr throw. Only the tail is compared, because count lines may come before it.
        ASSERT_GE(run.out.size(), end.size()) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
    }
}

TEST(CliParallelRun, AWorkerThatCannotStartStopsTheOthersAndNoLaterOneStarts) {
    ScriptedPool pool({End(1, 0, "stopped"), Exit(1, kExitFailure)}, 2);
    const RunResult run = RunScript(pool, {"--parallel", "3", "--json"});
    // The pool would have accepted worker 3, so a single entry proves that it was never tried.
    // Worker 1 is already running and its events are still read to the end.
    ASSERT_EQ(pool.started.size(), 1u);
    EXPECT_EQ(pool.started[0].first, 1u);
    EXPECT_EQ(pool.stopsAfter, std::vector<unsigned>{0});
    EXPECT_EQ(run.code, kExitFailure);
    EXPECT_EQ(run.messages, "kestrel-cli: cannot start worker 2: no such file\n");
    EXPECT_EQ(run.out, "{\"event\":\"end\",\"count\":0,\"reason\":\"failure\"}\n");
}

TEST(CliParallelRun, StopRequestsAndABrokenPoolStopEveryWorkerOnceWithANotice) {
    ScriptedPool requested({Count(1, 1), StopRequest(), StopRequest(), End(1, 1, "stopped"), Exit(1, kExitFailure)});
    const RunResult stopped = RunScript(requested, {"--parallel", "1", "--json"});
    // The second request adds a notice but no second stopAll, and the failing exit that follows
    // the stop does not change the run's code.
    EXPECT_EQ(requested.stopsAfter, std::vector<unsigned>{2});
    EXPECT_EQ(stopped.code, kExitOk);
    EXPECT_EQ(stopped.messages,
              "kestrel-cli: stopping every worker after the session under way\n"
              "kestrel-cli: waiting for the sessions under way to end\n");
    EXPECT_EQ(stopped.out,
              "{\"event\":\"count\",\"value\":1}\n{\"event\":\"end\",\"count\":1,\"reason\":\"stopped\"}\n");

    // The script ends right after the break, with no end line or exit from worker 1, so the run
    // must finish without waiting for them.
    ScriptedPool broken({Count(1, 1), {Kind::Broken, 0, "poll: Bad file descriptor", 0}});
    const RunResult lost = RunScript(broken, {"--parallel", "1", "--json"});
    EXPECT_EQ(broken.stopsAfter, std::vector<unsigned>{2});
    EXPECT_EQ(lost.code, kExitOk);
    EXPECT_EQ(lost.messages, "kestrel-cli: poll: Bad file descriptor\n");
}

} // namespace
} // namespace kestrel::cli
