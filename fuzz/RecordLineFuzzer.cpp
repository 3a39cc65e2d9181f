// A line of a record file to import, on arbitrary bytes: a line the import takes keeps its
// time, its key and its result as the line says them, and the tables and every form of the
// report take its row without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrel/report/Import.h"
#include "kestrel/report/Report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace kestrel::report;
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    std::string why;
    bool otherEvent = false;
    const auto row = RowFromRecordLine(line, {}, why, otherEvent);
    if (!row) {
        if (why.empty()) // a line refused says why
            std::abort();
        return 0;
    }
    if (ParseRecordTime(row->time) != row->timeMs || row->station.empty() || row->job.empty() || row->session == 0)
        std::abort();
    const Tables tables = Tabulate({*row}, true);
    if (tables.total.counts.sessions != 1 || tables.hours.size() != 1)
        std::abort();
    const Heading heading{"fuzz", "", "2026-12-22T00:00:00.000Z"};
    for (const std::string &text :
         {FormatText(tables, heading), FormatCsv(tables), FormatJson(tables, heading), FormatHtml(tables, heading)})
        if (text.empty())
            std::abort();
    return 0;
}
