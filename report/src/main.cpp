// kestrel-report: reads a station's store (or the line's) and prints what the line did, or
// imports JSON Lines record files into a store; makes the line's store, and sends a station's
// unsent rows to it or prunes those sent long ago.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Format.h"
#include "kestrel/linestore/Forwarder.h"
#include "kestrel/linestore/LineStore.h"
#include "kestrel/report/Import.h"
#include "kestrel/report/Options.h"
#include "kestrel/report/Report.h"
#include "kestrel/station/Station.h"

namespace {

using namespace kestrel;
using namespace kestrel::report;

// Writes `text` to `path` whole or not at all: a report page that a browser reloads is never
// seen half written.
bool WriteWhole(const std::string &path, const std::string &text, std::string &error) {
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            error = "cannot write " + temporary;
            std::filesystem::remove(temporary);
            return false;
        }
    }
    std::error_code code;
    std::filesystem::rename(temporary, path, code);
    if (code) {
        error = "cannot write " + path + ": " + code.message();
        std::filesystem::remove(temporary);
        return false;
    }
    return true;
}

int Import(const Options &options, store::Store &store) {
    ImportDefaults defaults{options.station, options.line};
    int exitCode = kExitOk;
    for (const std::string &file : options.importFiles) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "kestrel-report: cannot read " << file << "\n";
            return kExitUsage;
        }
        const ImportResult result = ImportRecords(in, store, defaults);
        for (const SkippedLine &skipped : result.skipped)
            std::cerr << file << ":" << skipped.number << ": skipped, not a device event: " << skipped.why << "\n";
        if (result.unterminated)
            std::cerr << file << ":" << *result.unterminated
                      << ": ignored, the last line has no line end (a line still being written)\n";
        std::cout << file << ": " << result.lines << " lines, " << result.added << " added, " << result.alreadyThere
                  << " already in the store";
        if (result.otherEvents)
            std::cout << ", " << result.otherEvents << " other events passed over";
        if (!result.skipped.empty())
            std::cout << ", " << result.skipped.size() << " skipped";
        if (result.unterminated)
            std::cout << ", an unterminated last line ignored";
        std::cout << "\n";
        if (!result.error.empty()) {
            std::cerr << "kestrel-report: " << file << ":" << result.error << "; the import stopped there\n";
            return kExitFailure;
        }
        if (!result.skipped.empty())
            exitCode = kExitFailure;
    }
    return exitCode;
}

int InitLineStore(const std::string &target) {
    int from = 0;
    std::string error;
    if (!linestore::InitStore({target}, linestore::Roles{}, from, error)) {
        std::cerr << "kestrel-report: " << error << "\n";
        return kExitFailure;
    }
    const linestore::Roles roles;
    std::cout << target << ": schema version " << linestore::SchemaVersion
              << (from == 0                          ? " made"
                  : from == linestore::SchemaVersion ? " already there"
                                                     : " migrated from version " + std::to_string(from))
              << "; roles " << roles.station << " (insert only) and " << roles.reader << " (read only)\n";
    return kExitOk;
}

// The station's unsent rows to the line's store now: sent by this program, or by the program of
// the station that holds the store's forwarding lock, waited for up to a minute.
int Forward(const std::string &path, const station::StationConfig &station) {
    if (!station.lineStore) {
        std::cerr << "kestrel-report: --forward: the station file names no line's store ([line] store)\n";
        return kExitUsage;
    }
    linestore::Forwarder forwarder(
        linestore::StationForwarderOptions(path, *station.lineStore, station.lineSslMode, "kestrel-report"));
    forwarder.start();
    // Until every row is sent, or a try of its own failed (a server that is down says so at
    // once), or a minute has passed (another program holds the lock and forwards).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<std::uint64_t> left;
    for (;;) {
        left = forwarder.drain(std::chrono::milliseconds(200));
        const linestore::Forwarder::Status now = forwarder.status();
        if (!left || *left == 0 || (now.holdsLock && now.failures > 0) || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    forwarder.stop();
    const linestore::Forwarder::Status status = forwarder.status();
    std::cout << path << ": " << status.rowsSent << " rows sent to " << *station.lineStore;
    if (left && *left != 0)
        std::cout << ", " << *left << " stay unsent";
    std::cout << "\n";
    if (!left || *left != 0) {
        std::cerr << "kestrel-report: " << (left ? "rows stay unsent" : "the store's unsent rows cannot be counted")
                  << (status.lastError.empty() ? std::string() : ": " + status.lastError) << "\n";
        return kExitFailure;
    }
    return kExitOk;
}

int PruneSent(store::Store &store, unsigned days) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::uint64_t removed = 0;
    std::string error;
    if (!store.pruneSent(now - std::int64_t(days) * 86'400'000, removed, error)) {
        std::cerr << "kestrel-report: " << error << "\n";
        return kExitFailure;
    }
    std::cout << store.path() << ": " << removed << " rows sent to the line's store more than " << days
              << " days ago removed\n";
    return kExitOk;
}

int Report(const Options &options, store::Store &store, bool station) {
    std::vector<store::SessionRow> rows;
    std::string error;
    if (!store.sessions(FilterOf(options), rows, error)) {
        std::cerr << "kestrel-report: " << error << "\n";
        return kExitFailure;
    }
    const Tables tables = Tabulate(rows, options.utc);
    Heading heading{store.path(), FilterText(options),
                    format::Utc(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()),
                    std::nullopt};
    if (station) {
        store::UnsentCount unsent;
        if (!store.countUnsent(unsent, error)) {
            std::cerr << "kestrel-report: " << error << "\n";
            return kExitFailure;
        }
        heading.unsent = unsent.total();
    }
    std::string text;
    switch (options.format) {
    case Format::Text:
        text = FormatText(tables, heading);
        break;
    case Format::Csv:
        text = FormatCsv(tables);
        break;
    case Format::Json:
        text = FormatJson(tables, heading);
        break;
    case Format::Html:
        text = FormatHtml(tables, heading);
        break;
    }
    if (options.output) {
        if (!WriteWhole(*options.output, text, error)) {
            std::cerr << "kestrel-report: " << error << "\n";
            return kExitFailure;
        }
        return kExitOk;
    }
    std::cout << text;
    std::cout.flush();
    return std::cout ? kExitOk : kExitFailure;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const ParseResult parsed = ParseCommandLine(arguments);
    if (!parsed.ok()) {
        std::cerr << "kestrel-report: " << parsed.error << "\n";
        return kExitUsage;
    }
    const Options &options = parsed.options;
    if (options.help) {
        std::cout << UsageText();
        return std::cout.flush() ? kExitOk : kExitFailure;
    }
    if (options.version) {
        std::cout << VersionText();
        return std::cout.flush() ? kExitOk : kExitFailure;
    }
    SelectLanguage(options.lang.value_or(LanguageFromEnvironment()));
    if (options.initStore)
        return InitLineStore(*options.initStore);

    // The station's store: where its station file records, else the default place. A station
    // file that cannot be read whole is refused, as the front ends refuse it. --forward reads
    // the file for the line's store in any case.
    std::string path;
    station::StationConfig station;
    if (!options.store || options.forward) {
        const station::StationLoad load = station::LoadStation(std::nullopt);
        for (const std::string &notice : load.notices)
            std::cerr << "kestrel-report: " << notice << "\n";
        if (!load.config) {
            std::cerr << "kestrel-report: " << load.error << "\n";
            return kExitUsage;
        }
        station = *load.config;
    }
    path = options.store.value_or(station.recordPath.value_or(store::DefaultStorePath()));

    // The line's store: its server, whose reader (or station, for --import) role reads or
    // writes it as a station's store is read or written.
    if (linestore::IsLineTarget(path)) {
        if (options.forward || options.pruneSentDays) {
            std::cerr << "kestrel-report: " << (options.forward ? "--forward" : "--prune-sent")
                      << " works on a station's store, not on the line's\n";
            return kExitUsage;
        }
        std::string error;
        std::unique_ptr<linestore::LineStore> line = linestore::LineStore::Make({path}, error);
        if (!line || !line->connect(error)) {
            std::cerr << "kestrel-report: " << error << "\n";
            return kExitUsage;
        }
        for (const std::string &file : options.importFiles)
            if (!std::ifstream(file, std::ios::binary)) {
                std::cerr << "kestrel-report: cannot read " << file << "\n";
                return kExitUsage;
            }
        return options.import ? Import(options, *line) : Report(options, *line, false);
    }
    // A report never creates a store: a path mistyped is said, not answered with an empty report.
    std::error_code code;
    if (!options.import && !std::filesystem::exists(path, code)) {
        std::cerr << "kestrel-report: no store at " << path << "\n";
        return kExitUsage;
    }
    // Every file to import is readable before a store is opened (or made) for them.
    for (const std::string &file : options.importFiles)
        if (!std::ifstream(file, std::ios::binary)) {
            std::cerr << "kestrel-report: cannot read " << file << "\n";
            return kExitUsage;
        }
    std::string error;
    const std::unique_ptr<store::Store> store = store::Store::Open(path, error);
    if (!store) {
        std::cerr << "kestrel-report: " << error << "\n";
        return kExitUsage;
    }
    if (options.forward)
        return Forward(path, station);
    if (options.pruneSentDays)
        return PruneSent(*store, *options.pruneSentDays);
    // The unsent rows are the station's own figure, and only where its station file names a
    // line's store to send them to.
    return options.import ? Import(options, *store) : Report(options, *store, station.lineStore.has_value());
}
