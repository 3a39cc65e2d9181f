// Starts wx before the GUI tests run. Without a display the run fails (it never skips), except
// for listing the tests, which the build does without one.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

namespace {
class TestApp : public wxApp {
public:
    bool OnInit() override { return true; } // no command-line parsing: gtest owns the arguments
};
} // namespace

int main(int argc, char **argv) {
    // The window keeps its record: in the build tree's store, never the user's.
    ::setenv("XDG_STATE_HOME", KESTREL_TEST_STATE_HOME, 0);
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "FAILED: wxWidgets cannot start (is there a display? run under xvfb-run -a)\n");
        return 1;
    }
    // The tests pump events themselves (wxYield), which needs an active loop.
    auto *loop = new wxGUIEventLoop;
    wxEventLoopBase::SetActive(loop);
    const int result = RUN_ALL_TESTS();
    wxEventLoopBase::SetActive(nullptr);
    delete loop;
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
