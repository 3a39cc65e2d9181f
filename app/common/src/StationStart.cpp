#include "kestrel/app/StationStart.h"

#include "kestrel/base/Utf.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel::app {
namespace {

// The box's first line; the parser's file, line and key follow as it says them.
constexpr std::string_view kStationRefused = trNoop("工位配置文件有误, 程序将退出:");

} // namespace

StationStart StationStartOf(const station::StationLoad &load) {
    StationStart start;
    start.config = load.config;
    start.notices = load.notices;
    if (!load.config)
        start.refusal = Utf16FromUtf8(std::string(tr(kStationRefused)) + "\n" + load.error);
    return start;
}

StationStart ReadStationFile() { return StationStartOf(station::LoadStation(std::nullopt)); }

} // namespace kestrel::app
