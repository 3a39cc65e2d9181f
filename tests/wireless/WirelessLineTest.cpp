// The simulated libcomm.so in its wireless scenario, loaded as the programs load comm: a job
// on a Wireless model updates the scanners that come into the receiver's range one after
// another, and the library's report on unloading says what each holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#ifdef _WIN32
// The C library on Windows names these differently.
static int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
#endif

#include "WirelessHarness.h"
#include "kestrel/job/Hub.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::wltest {
namespace {

using namespace std::chrono_literals;

TEST(WirelessLine, JobUpdatesEveryScannerOfTheLine) {
    const std::string report = ::testing::TempDir() + "wireless_line_report.txt";
    std::remove(report.c_str());
    setenv("KESTREL_SIM_SCENARIO", "wireless", 1);
    setenv("KESTREL_SIM_PROFILE", "instant", 1);
    setenv("KESTREL_SIM_DEVICES", "2", 1);
    setenv("KESTREL_SIM_ARRIVAL_MS", "0", 1);
    setenv("KESTREL_SIM_REPORT", report.c_str(), 1);

    testing::RecordingWindow window;
    {
        Hub hub(window);
        hub.setModelTable(kModels);
        ASSERT_TRUE(hub.bindLinkLibraryFrom(KESTREL_SIM_COMM));
        ASSERT_TRUE(hub.initialiseControls(0));
        hub.setPauseFunction([](unsigned) { std::this_thread::sleep_for(50us); });
        hub.OnStartStop();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (hub.count() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        hub.OnStartStop();
        ASSERT_TRUE(hub.waitForJobFor(30s));
        EXPECT_EQ(hub.count(), 2u);
        hub.requestClose();
        hub.finishClose(); // unloads the library, which writes its report
    }
    std::ifstream file(report);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              "wireless-scanner 1 finished=yes firmware=13 page=defaults:13 verified=yes\n"
              "wireless-scanner 2 finished=yes firmware=13 page=defaults:13 verified=yes\n");
}

} // namespace
} // namespace kestrel::wltest
