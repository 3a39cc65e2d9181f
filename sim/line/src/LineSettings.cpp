/*
 * Builds a simulated line's settings from environment variables and gives scanner kinds their
 * printable names. Defaults go in first, then each variable that is set replaces its own part. An
 * unknown name or a bad number prints a note on stderr and leaves the default standing. The
 * profile has to be settled before the arrival delay, whose default depends on it.
 */
#include "kestrel/sim/line/LineSettings.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kestrel::sim {

namespace {

// Bounds of the numeric variables: far beyond any run, small enough that no count wraps and no
// arrival time overflows the clock.
constexpr unsigned long kMostDevices = 1000000;
constexpr unsigned long kMostArrivalMs = 86400000; // a day

// A whole decimal number from `least` to `most`, or nothing (with a message) when the variable
// holds anything else: a sign, junk, or a value that overflows or would wrap.
std::optional<unsigned long> EnvironmentNumber(const char *name, unsigned long most, const std::string &fallback,
                                               unsigned long least = 0) {
    const char *text = std::getenv(name);
    // Unset and empty count the same: no value and no message.
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    unsigned long value = 0;
    bool fits = true;
    for (const char *at = text; *at != '\0' && fits; ++at) {
        // A character below '0' wraps to a huge unsigned number, so the single test against 9 also
        // rejects signs and spaces.
        const unsigned digit = unsigned(*at - '0');
        // Tests before multiplying, so value never passes `most`. With most 16, "16" passes since
        // 1 <= (16 - 6) / 10, while "17" fails since 1 > (16 - 7) / 10 = 0. `most` must be at
        // least 9, or the subtraction could wrap.
        fits = digit <= 9 && value <= (most - digit) / 10;
        value = value * 10 + digit;
    }
    if (!fits || value < least) {
        std::fprintf(stderr, "simulated comm: %s=%s is not a whole number from %lu to %lu, using %s\n", name, text,
                     least, most, fallback.c_str());
        return std::nullopt;
    }
    return value;
}

} // namespace

const char *KindName(ScannerKind kind) {
    switch (kind) {
    case ScannerKind::Fresh:
        return "fresh";
    case ScannerKind::UpToDate:
        return "up-to-date";
    case ScannerKind::WrongModel:
        return "wrong-model";
    case ScannerKind::OldBootloader:
        return "old-bootloader";
    case ScannerKind::OlderRelease:
        return "older-release";
    case ScannerKind::PulledOut:
        return "pulled-out";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

LineSettings LineSettings::fromEnvironment() {
    LineSettings settings;
    if (const char *name = std::getenv("KESTREL_SIM_PROFILE"); name != nullptr && *name != '\0') {
        if (auto profile = TimingProfile::named(name))
            settings.profile = *profile;
        else
            std::fprintf(stderr, "simulated comm: unknown KESTREL_SIM_PROFILE=%s, using usb-fs\n", name);
    }
    // Looks at the profile in force, not the variable, so an unknown name gets the 1500 ms delay.
    const bool instant = settings.profile.name == "instant";
    settings.arrivalDelay = std::chrono::milliseconds(instant ? 50 : 1500);

    using K = ScannerKind;
    // Repeated in order: with these eight kinds, scanner 9 is Fresh again, like scanner 1.
    const std::vector<ScannerKind> line = {K::Fresh, K::Fresh,      K::UpToDate, K::OlderRelease,
                                           K::Fresh, K::WrongModel, K::Fresh,    K::OldBootloader};
    settings.mix = line;
    if (const char *scenario = std::getenv("KESTREL_SIM_SCENARIO"); scenario != nullptr && *scenario != '\0') {
        const std::string name = scenario;
        if (name == "blank")
            settings.mix = {K::Fresh};
        else if (name == "mixed")
            settings.mix = {K::Fresh, K::UpToDate, K::WrongModel, K::OldBootloader, K::PulledOut};
        else if (name == "refused")
            settings.mix = {K::WrongModel, K::OldBootloader, K::UpToDate};
        else if (name == "wireless")
            settings.wireless = true;
        else if (name != "line")
            std::fprintf(stderr, "simulated comm: unknown KESTREL_SIM_SCENARIO=%s, using line\n", scenario);
    }
    if (auto devices = EnvironmentNumber("KESTREL_SIM_DEVICES", kMostDevices, std::to_string(settings.devices)))
        settings.devices = static_cast<unsigned>(*devices);
    // Read after the profile's default is set, so an explicit delay wins and the message can quote
    // the delay that stays.
    if (auto delay = EnvironmentNumber("KESTREL_SIM_ARRIVAL_MS", kMostArrivalMs,
                                       std::to_string(settings.arrivalDelay.count())))
        settings.arrivalDelay = std::chrono::milliseconds(*delay);
    if (const char *path = std::getenv("KESTREL_SIM_REPORT"))
        settings.reportPath = path;
    if (const char *name = std::getenv("KESTREL_SIM_LINE"))
        settings.sharedName = name;
    // The least value is 1, so "0" is refused with a message and one position stays.
    if (auto ports = EnvironmentNumber("KESTREL_SIM_PORTS", kMaxLinePorts, "1", 1))
        settings.ports = static_cast<unsigned>(*ports);
    if (auto interval = EnvironmentNumber("KESTREL_SIM_PLUG_MS", kMostArrivalMs, "0"))
        settings.plugInterval = std::chrono::milliseconds(*interval);
    return settings;
}

} // namespace kestrel::sim
