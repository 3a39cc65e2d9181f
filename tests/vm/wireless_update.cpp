// kestrel-vm-wireless-update: one wireless update through the real libcomm.so (bound as the
// program binds it) and the kernel's feature-report path, in the test VM. The shipped model
// table has no wireless row, so this program carries one and runs the wireless steps in the
// job's order on a session of its own; the device side (the uhid bridge) checks the flash.
// Exit status 0 when every step passed.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/Session.h"
#include "kestrel/link/StepRunner.h"
#include "kestrel/link/WirelessLink.h"
#include "kestrel/testing/ScriptedSession.h"

namespace {

using namespace kestrel;

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
// A wireless scanner family (image row 13, page at 0x7C00).
constexpr ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1", 0, 2700, kInterfaces, "V1.0", "20170508", "select scanner", "job scanner", true},
};

// The job's session on channel 7, with the job's real pauses.
class WirelessSession final : public testing::ScriptedSession {
public:
    WirelessSession() {
        beginWireless();
        channel = u"7";
        rows = kWirelessModel;
        sleepPauses = true;
    }
};

const char *runSteps(Session &session) {
    const std::optional<StepFailure> failed = RunSteps(WirelessSteps(), session);
    return failed ? StepName(failed->step).data() : nullptr;
}

} // namespace

int main() {
    WirelessSession session;
    if (!BindLinkLibrary(session.m_link, session.m_library)) {
        std::puts("FAIL: libcomm.so or one of its entry points is missing");
        return 1;
    }
    // The receiver's hidraw node appears a moment after the bridge created it.
    bool opened = false;
    for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
        opened = session.m_link.OpenIndex(kReceiverVendorId, kReceiverProductId, 1) != 0;
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!opened) {
        std::printf("FAIL: no receiver (error 0x%08X)\n", unsigned(session.m_link.GetErrorCode()));
        return 1;
    }
    session.m_link.SetSndTimeOut(500);
    session.m_link.SetRcvTimeOut(500);
    const char *failedStep = runSteps(session);
    session.m_link.Close();
    std::printf("%s\n", Utf8FromUtf16(session.m_log).c_str());
    if (failedStep) {
        std::printf("FAIL: %s (comm error 0x%08X)\n", failedStep, unsigned(session.m_link.GetErrorCode()));
        return 1;
    }
    std::puts("wireless update done");
    return 0;
}
