// The window on the simulated production line (the simulated libcomm.so, instant timing):
// a device completes and the count box reads 1; closing while the job still looks for the
// next device ends the job, then unloads comm, whose report shows what the scanner holds.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "WindowHarness.h"

namespace kestrel::test {
namespace {

class SimLineTest : public WindowTest {};

TEST_F(SimLineTest, DeviceCompletesThenCloseUnloadsCommAfterTheJob) {
    const std::filesystem::path report = std::filesystem::temp_directory_path() /
                                         ("kestrel-app-line-" + std::to_string(getpid()) + ".txt");
    std::filesystem::remove(report);
    // The simulated library reads its scenario when it is loaded.
    setenv("KESTREL_SIM_PROFILE", "instant", 1);
    setenv("KESTREL_SIM_SCENARIO", "blank", 1);
    setenv("KESTREL_SIM_DEVICES", "1", 1);
    setenv("KESTREL_SIM_REPORT", report.c_str(), 1);
    Open([](Hub &hub) { ASSERT_TRUE(hub.bindLinkLibraryFrom(KESTREL_SIM_COMM)); });
    ASSERT_TRUE(dialog->hub().libraryLoaded());

    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return text(IDC_COUNT) == "1"; })) << "message view: " << text(IDC_MSG_VIEW);
    EXPECT_EQ(text(IDC_START), "点击停止");

    dialog->Close();
    ASSERT_TRUE(PumpUntil([&] { return dialog->closed(); }));
    EXPECT_FALSE(dialog->hub().jobRunning());
    EXPECT_FALSE(dialog->hub().libraryLoaded());

    std::ifstream in(report);
    ASSERT_TRUE(in) << "the simulated library writes its report when it is unloaded";
    std::stringstream held;
    held << in.rdbuf();
    EXPECT_NE(held.str().find("scanner 1 "), std::string::npos) << held.str();
    EXPECT_NE(held.str().find("verified=yes"), std::string::npos) << held.str();
    EXPECT_EQ(held.str().find("verified=no"), std::string::npos) << held.str();
    std::filesystem::remove(report);
}

} // namespace
} // namespace kestrel::test
