/*
 * Runs one job across several worker processes and folds their output into one stream. RunParallel
 * makes the pool and hands over to RunWorkers, which starts the workers with rewritten arguments
 * and then takes events from the pool until there are no more. Output lines pass through
 * OutputMerge, which forwards plain lines and turns control lines into a count and an end reason
 * per slot. The sum of those counts decides when the devices asked for are done. A stop only asks
 * the workers to end, so the loop keeps draining events afterwards.
 */
#include "kestrel/cli/Parallel.h"

#include <optional>

#include "kestrel/record/DeviceRecord.h"

namespace kestrel::cli {
namespace {

// The value of `"name":` in one of our own JSON lines: a number, or a string without escapes.
std::optional<std::string> JsonField(std::string_view line, std::string_view name) {
    // Quotes and colon are part of the key, so a value cannot pass for a name: in
    // {"event":"count","value":3}, asking for "count" finds nothing, while "event" gives count and
    // "value" gives 3. A space after the colon would leave a number unread.
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return std::string(rest.substr(1, close - 1));
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0)
        return std::nullopt;
    return std::string(rest.substr(0, digits));
}

std::optional<std::uint32_t> JsonNumber(std::string_view line, std::string_view name) {
    const std::optional<std::string> text = JsonField(line, name);
    // JsonField also returns quoted strings, hence the digit test. Nine digits reach at most
    // 999999999, which fits 32 bits, so neither stoul nor the cast can overflow.
    if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::uint32_t(std::stoul(*text));
}

} // namespace

// Gives a worker the parent's arguments without the parallel and worker options, then adds its
// own. For slot 2 and run R, "--parallel 4 --devices 10" becomes "--devices 10 --worker-slot=2
// --worker-run=R". Each worker thus keeps the full device limit; RunWorkers applies it to the sum.
std::vector<std::string> WorkerArguments(const std::vector<std::string_view> &arguments, unsigned slot,
                                         const std::string &run) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--parallel") {
            ++i; // and its value
            continue;
        }
        if (argument.starts_with("--parallel=") || argument == "--worker-slot" ||
            argument.starts_with("--worker-slot=") || argument == "--worker-run" ||
            argument.starts_with("--worker-run=")) {
            // The two-word form has its value in the next argument, which must go too; the "="
            // form is a single argument.
            if (argument == "--worker-slot" || argument == "--worker-run")
                ++i;
            continue;
        }
        out.emplace_back(argument);
    }
    out.push_back("--worker-slot=" + std::to_string(slot));
    if (!run.empty())
        out.push_back("--worker-run=" + run);
    return out;
}

OutputMerge::OutputMerge(OutputStyle style, std::function<void(std::string_view)> write)
    : printer_(style == OutputStyle::Json ? OutputStyle::Json : OutputStyle::Lines, write), write_(std::move(write)) {}

void OutputMerge::workerLine(unsigned slot, std::string_view line) {
    // The empty test comes first because front() needs at least one character.
    if (line.empty() || line.front() != kWorkerControl) {
        std::string out(line);
        out += '\n';
        write_(out);
        return;
    }
    const std::string_view control = line.substr(1);
    const std::optional<std::string> event = JsonField(control, "event");
    if (event == "count") {
        // A count is the slot's running total, not a step, so it replaces the old one: slots at 3
        // and 2 sum to 5, and a new 4 from the first makes 6. An unreadable value leaves the old
        // count.
        if (const std::optional<std::uint32_t> value = JsonNumber(control, "value"))
            counts_[slot] = *value;
        const std::uint32_t sum = total();
        // countShown_ lets the very first sum through even when it is 0; after that only a changed
        // sum is printed.
        if (!countShown_ || sum != shownTotal_) {
            printer_.count(sum);
            countShown_ = true;
            shownTotal_ = sum;
        }
    } else if (event == "end") {
        // The final count enters the total without a count event of its own; end() reports it.
        if (const std::optional<std::uint32_t> value = JsonNumber(control, "count"))
            counts_[slot] = *value;
        reasons_[slot] = JsonField(control, "reason").value_or("failure");
    }
}

std::uint32_t OutputMerge::total() const {
    std::uint32_t sum = 0;
    for (const auto &[slot, value] : counts_)
        sum += value;
    return sum;
}

std::string OutputMerge::reason(unsigned slot) const {
    const auto found = reasons_.find(slot);
    return found == reasons_.end() ? std::string() : found->second;
}

void OutputMerge::end(std::string_view reason) { printer_.end(total(), reason); }

namespace {

// Ends the merged output and gives the run's exit code: the first failing worker's, else that of
// the devices asked for or of a stop.
int EndOfRun(OutputMerge &merge, const Options &options, const std::optional<int> &failureCode,
             const std::string &failureReason) {
    // A failure outranks the device limit, even when the total has reached it.
    if (failureCode) {
        merge.end(failureReason);
        return *failureCode;
    }
    if (options.devices && merge.total() >= *options.devices) {
        merge.end("devices");
        return kExitOk;
    }
    merge.end("stopped");
    return kExitOk;
}

} // namespace

int RunWorkers(WorkerPool &pool, const Options &options, const std::vector<std::string_view> &arguments,
               const std::string &run, OutputStyle style, const std::function<void(std::string_view)> &write,
               const std::function<void(std::string_view)> &message) {
    const unsigned count = options.parallel.value_or(1);
    auto notice = [&](const std::string &text) { message("kestrel-cli: " + text + "\n"); };
    OutputMerge merge(style, write);
    // Set by the first stop, whatever its cause. It keeps the pool from being told twice and keeps
    // later worker exits from being taken for the cause of the end.
    bool stopping = false;
    std::optional<int> failureCode;
    std::string failureReason;
    auto stopAll = [&] {
        if (stopping)
            return;
        stopping = true;
        pool.stopAll();
    };

    for (unsigned slot = 1; slot <= count; ++slot) {
        std::string error;
        if (!pool.start(slot, WorkerArguments(arguments, slot, run), error)) {
            notice("cannot start worker " + std::to_string(slot) + ": " + error);
            failureCode = kExitFailure;
            failureReason = "failure";
            // Workers already started still have to be drained, so the event loop below runs in
            // this case too.
            stopAll();
            break;
        }
    }

    while (const std::optional<WorkerEvent> event = pool.next()) {
        switch (event->kind) {
        case WorkerEvent::Kind::Output:
            merge.workerLine(event->slot, event->text);
            // workerLine has just updated the total. Sessions under way in other workers may still
            // finish, so the final total can exceed the limit.
            if (options.devices && merge.total() >= *options.devices)
                stopAll();
            break;
        case WorkerEvent::Kind::Error:
            message("[" + std::to_string(event->slot) + "] " + event->text + "\n");
            break;
        case WorkerEvent::Kind::Exit:
            if (event->exitCode != kExitOk && !failureCode && !stopping) {
                failureCode = event->exitCode;
                // The worker's end line has been merged by now, since its exit is queued after its
                // output has ended.
                failureReason = merge.reason(event->slot);
                if (failureReason.empty())
                    failureReason = "failure";
                stopAll();
            }
            break;
        case WorkerEvent::Kind::StopRequest:
            // The text is chosen before stopAll sets the flag; the other way round, the first
            // request would already read as a repeated one.
            notice(stopping ? "waiting for the sessions under way to end"
                            : "stopping every worker after the session under way");
            stopAll();
            break;
        case WorkerEvent::Kind::Broken:
            notice(event->text);
            stopAll();
            break;
        }
    }
    return EndOfRun(merge, options, failureCode, failureReason);
}

int RunParallel(const Options &options, const std::vector<std::string_view> &arguments, OutputStyle style,
                const std::function<void(std::string_view)> &write, std::FILE *messages,
                const std::function<unsigned(unsigned)> &takeStopSignals) {
    auto message = [messages](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), messages);
        std::fflush(messages);
    };
    std::string error;
    const std::unique_ptr<WorkerPool> pool = MakeWorkerPool(takeStopSignals, error);
    if (!pool) {
        message("kestrel-cli: " + error + "\n");
        return kExitFailure;
    }
    // The views passed on point into these strings, so they must live until RunWorkers returns.
    // The one new job id is shared by all the workers.
    const std::vector<std::string> own = ProgramArguments(arguments);
    return RunWorkers(*pool, options, std::vector<std::string_view>(own.begin(), own.end()), record::NewJobId(), style,
                      write, message);
}

} // namespace kestrel::cli
