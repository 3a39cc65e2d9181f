// kestrel-report: reads a station's store and prints what the line did, or imports JSON Lines
// record files into a store.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Format.h"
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

int Report(const Options &options, store::Store &store) {
    std::vector<store::SessionRow> rows;
    std::string error;
    if (!store.sessions(FilterOf(options), rows, error)) {
        std::cerr << "kestrel-report: " << error << "\n";
        return kExitFailure;
    }
    const Tables tables = Tabulate(rows, options.utc);
    const Heading heading{store.path(), FilterText(options),
                          format::Utc(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())};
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

    // The station's store: where its station file records, else the default place. A station
    // file that cannot be read whole is refused, as the front ends refuse it.
    std::string path;
    if (options.store) {
        path = *options.store;
    } else {
        const station::StationLoad load = station::LoadStation(std::nullopt);
        for (const std::string &notice : load.notices)
            std::cerr << "kestrel-report: " << notice << "\n";
        if (!load.config) {
            std::cerr << "kestrel-report: " << load.error << "\n";
            return kExitUsage;
        }
        path = load.config->recordPath.value_or(store::DefaultStorePath());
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
    return options.import ? Import(options, *store) : Report(options, *store);
}
