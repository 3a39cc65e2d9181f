#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#ifdef _WIN32
#include <process.h>
// The C library on Windows names these differently.
static int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
#else
#include <unistd.h>
#endif

#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/StepRunner.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/testing/ScriptedSession.h"

namespace kestrel {
namespace {

// The job's wired loop, reduced: open, run the steps, close, with the job's real pauses (the
// line's operator only takes a refused scanner away when the host leaves it alone). One pass;
// true when a device was opened.
bool RunOnce(testing::ScriptedSession &session, unsigned &updated) {
    if (session.m_link.OpenIndex(kWiredVendorId, kWiredProductId, 1) == 0) {
        session.m_link.Close();
        return false;
    }
    session.m_link.SetSndTimeOut(500);
    session.m_link.SetRcvTimeOut(500);
    if (!RunSteps(WiredSteps(), session))
        ++updated;
    session.m_link.Close();
    return true;
}

std::map<std::string, std::string> fieldsOf(const std::string &line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        if (auto equals = word.find('='); equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
    return fields;
}

TEST(SimulatedLine, EightScannersOfTheMixAreServedAndReported) {
    const auto report = std::filesystem::temp_directory_path() / ("kestrel-line-" + std::to_string(::getpid()));
    ::setenv("KESTREL_SIM_PROFILE", "instant", 1);
    ::setenv("KESTREL_SIM_SCENARIO", "line", 1);
    ::setenv("KESTREL_SIM_DEVICES", "8", 1);
    ::setenv("KESTREL_SIM_ARRIVAL_MS", "0", 1);
    ::setenv("KESTREL_SIM_REPORT", report.string().c_str(), 1);

    testing::ScriptedSession session;
    session.channel = u"";
    session.sleepPauses = true;
    ASSERT_TRUE(BindLinkLibraryFrom(SIM_COMM_LIBRARY, session.m_link, session.m_library));
    unsigned updated = 0;
    // Once the fifth is updated the last scanner (old bootloader, refused) arrives next; the line
    // is empty for good once a look after it finds nothing: it was taken away, and no more come.
    bool lastOnTheBench = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const unsigned before = updated;
        const bool opened = RunOnce(session, updated);
        if (opened && before >= 5)
            lastOnTheBench = true;
        if (!opened && lastOnTheBench)
            break;
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(lastOnTheBench) << "the line never came to its last scanner";
    ReleaseLinkLibrary(session.m_link, session.m_library);
    EXPECT_EQ(updated, 5u);

    std::ifstream file(report);
    ASSERT_TRUE(file) << "no report at " << report;
    std::vector<std::map<std::string, std::string>> scanners;
    for (std::string line; std::getline(file, line);)
        scanners.push_back(fieldsOf(line));
    file.close(); // Windows removes no file that is still open
    std::filesystem::remove(report);
    ASSERT_EQ(scanners.size(), 8u);

    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        // kind: firmware row, verified
        {"fresh", {"7", "yes"}},       {"older-release", {"7", "yes"}},     {"up-to-date", {"7", "yes"}},
        {"wrong-model", {"0", "yes"}}, {"old-bootloader", {"blank", "no"}},
    };
    for (const auto &scanner : scanners) {
        SCOPED_TRACE(scanner.at("kind"));
        const auto &[firmware, verified] = expected.at(scanner.at("kind"));
        EXPECT_EQ(scanner.at("firmware"), firmware);
        EXPECT_EQ(scanner.at("verified"), verified);
        EXPECT_EQ(scanner.at("present"), "no");
        const bool updatedHere = scanner.at("kind") == "fresh" || scanner.at("kind") == "older-release";
        EXPECT_EQ(scanner.at("finished"), updatedHere || scanner.at("kind") == "up-to-date" ? "yes" : "no");
    }
}

} // namespace
} // namespace kestrel
