// The simulated line's settings as its environment gives them, bad values included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrel/sim/line/LineSettings.h"

#ifdef _WIN32
// _putenv_s replaces an existing value in any case, so the overwrite argument is left unnamed.
static int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
// With _putenv_s an empty value removes the variable.
static int unsetenv(const char *name) { return _putenv_s(name, ""); }
#endif

namespace kestrel::sim {
namespace {

TEST(LineSettings, BadNumbersAreRefusedAloudAndTheDefaultIsUsed) {
    // The rows sit on the edges: 86400000 is taken, 86400001 is not. 4294967297 is 2^32 + 1 and
    // would pass as 1 if cut to 32 bits, and the long run of nines does not fit 64 bits. "-1",
    // "+2" and " 2" are forms that strtoul would accept, so they show that the parsing is stricter
    // than that.
    const struct {
        const char *variable;
        const char *value;
        bool taken;
        unsigned long expected; // the value taken, or the default
    } cases[] = {
        {"KESTREL_SIM_ARRIVAL_MS", "250", true, 250},
        {"KESTREL_SIM_ARRIVAL_MS", "86400000", true, 86400000},
        {"KESTREL_SIM_ARRIVAL_MS", "86400001", false, 50},
        {"KESTREL_SIM_ARRIVAL_MS", "9223372036854775807", false, 50},
        {"KESTREL_SIM_ARRIVAL_MS", "99999999999999999999999", false, 50},
        {"KESTREL_SIM_ARRIVAL_MS", "-1", false, 50},
        {"KESTREL_SIM_ARRIVAL_MS", "12ms", false, 50},
        {"KESTREL_SIM_DEVICES", "3", true, 3},
        {"KESTREL_SIM_DEVICES", "-1", false, 0},
        {"KESTREL_SIM_DEVICES", "4294967297", false, 0},
        {"KESTREL_SIM_DEVICES", "+2", false, 0},
        {"KESTREL_SIM_DEVICES", " 2", false, 0},
        {"KESTREL_SIM_PORTS", "16", true, 16},
        {"KESTREL_SIM_PORTS", "1", true, 1},
        {"KESTREL_SIM_PORTS", "0", false, 1}, // a bench has a position at least
        {"KESTREL_SIM_PORTS", "17", false, 1},
    };
    ::setenv("KESTREL_SIM_PROFILE", "instant", 1);
    // Clearing all three variables for each row keeps the previous row's value out of this one.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ::unsetenv("KESTREL_SIM_ARRIVAL_MS");
        ::unsetenv("KESTREL_SIM_DEVICES");
        ::unsetenv("KESTREL_SIM_PORTS");
        ::setenv(c.variable, c.value, 1);
        // The refusal is printed while the settings are being read, so the capture has to be open
        // before that call.
        testing::internal::CaptureStderr();
        const LineSettings settings = LineSettings::fromEnvironment();
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string variable = c.variable;
        const unsigned long got = variable == "KESTREL_SIM_DEVICES" ? settings.devices
                                  : variable == "KESTREL_SIM_PORTS"
                                      ? settings.ports
                                      : static_cast<unsigned long>(settings.arrivalDelay.count());
        // Only the ports' upper limit is matched; for the other two the text is compared up to
        // "from 0 to " and the limit itself is not checked.
        const std::string range = variable == "KESTREL_SIM_PORTS" ? "from 1 to 16" : "from 0 to ";
        EXPECT_EQ(got, c.expected);
        if (c.taken) {
            EXPECT_EQ(said, "");
        } else {
            // The value must be quoted as it was given, as in "KESTREL_SIM_PORTS=17 is not a whole
            // number from 1 to 16".
            EXPECT_NE(said.find(variable + "=" + c.value + " is not a whole number " + range), std::string::npos)
                << said;
            EXPECT_NE(said.find("using " + std::to_string(c.expected)), std::string::npos) << said;
        }
    }
    ::unsetenv("KESTREL_SIM_ARRIVAL_MS");
    ::unsetenv("KESTREL_SIM_DEVICES");
    ::unsetenv("KESTREL_SIM_PORTS");
    ::unsetenv("KESTREL_SIM_PROFILE");
}

} // namespace
} // namespace kestrel::sim
