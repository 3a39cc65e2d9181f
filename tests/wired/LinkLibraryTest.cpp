/*
 * Checks that a communication library is bound at run time completely or not at all.
 * BindLinkLibraryFrom fills a set of function pointers and a handle from a file, and
 * ReleaseLinkLibrary clears them and unloads it. A refused file must leave the handle null and
 * nothing loaded. The tests ask stillLoaded for that last part, so a test has to drop its own
 * references first.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#else
#include <dlfcn.h>
#endif

#include "kestrel/link/LinkFunctions.h"

namespace kestrel {
namespace {

bool stillLoaded(const char *path) {
#ifdef _WIN32
    // A loaded DLL is known by its file name.
    const char *slash = std::strrchr(path, '/');
    return GetModuleHandleA(slash != nullptr ? slash + 1 : path) != nullptr;
#else
    // RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference. Without the
    // dlclose the question itself would keep the library loaded.
    void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
#endif
}

TEST(LinkLibrary, BindsAllNineEntriesToTheLibrarysFunctions) {
    LinkFunctions link;
    LibraryHandle library = nullptr;
    ASSERT_TRUE(BindLinkLibraryFrom(FAKE_COMM_FULL, link, library));
    ASSERT_NE(library, nullptr);
    std::uint8_t buffer[65] = {};
    // The expected answers differ per entry, so a pointer bound to the wrong name shows up: with
    // 500, SetSndTimeOut gives 500 + 3 and SetRcvTimeOut 500 + 4; with length 65, SndData gives 65
    // + 5 and RcvData 65 + 6.
    EXPECT_EQ(link.OpenIndex(0x0483, 0x5761, 1), 0x0483u + 0x5761u + 1u);
    EXPECT_EQ(link.Close(), 2u);
    EXPECT_EQ(link.SetSndTimeOut(500), 503u);
    EXPECT_EQ(link.SetRcvTimeOut(500), 504u);
    EXPECT_EQ(link.SndData(buffer, 65), 70u);
    EXPECT_EQ(link.RcvData(buffer, 65), 71u);
    EXPECT_EQ(link.SetRep(buffer, 9), 16u);
    EXPECT_EQ(link.GetRep(buffer, 9), 17u);
    EXPECT_EQ(link.GetErrorCode(), 0xE100000Cu);

    ReleaseLinkLibrary(link, library);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(link.SndData, nullptr);
    EXPECT_FALSE(stillLoaded(FAKE_COMM_FULL));
}

TEST(LinkLibrary, RefusesAndUnloadsALibraryWithoutGetErrorCode) {
    LinkFunctions link;
    LibraryHandle library = nullptr;
    EXPECT_FALSE(BindLinkLibraryFrom(FAKE_COMM_WITHOUT_ERROR_CODE, link, library));
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(link.OpenIndex, nullptr);
    EXPECT_EQ(link.GetRep, nullptr);
    EXPECT_FALSE(stillLoaded(FAKE_COMM_WITHOUT_ERROR_CODE));
}

#ifdef FAKE_COMM_CLOSE_FROM_DEPENDENCY
// A library without Close of its own, linked against one that has a Close: dlsym finds that one,
// but the library is refused as one lacking the name.
TEST(LinkLibrary, TakesEachEntryOnlyFromTheLibraryFileItself) {
    void *probe = dlopen(FAKE_COMM_CLOSE_FROM_DEPENDENCY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    EXPECT_NE(dlsym(probe, "Close"), nullptr) << "the fixture's dependency provides Close";
    // The probe's reference must go before the bind, or the stillLoaded check at the end would
    // find the library held by the test.
    dlclose(probe);

    LinkFunctions link;
    LibraryHandle library = nullptr;
    EXPECT_FALSE(BindLinkLibraryFrom(FAKE_COMM_CLOSE_FROM_DEPENDENCY, link, library));
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(link.Close, nullptr);
    EXPECT_EQ(link.OpenIndex, nullptr);
    EXPECT_FALSE(stillLoaded(FAKE_COMM_CLOSE_FROM_DEPENDENCY));
}
#endif

TEST(LinkLibrary, RefusesAMissingFile) {
    LinkFunctions link;
    // Starts non-null so that the null below proves a failed bind writes the handle.
    LibraryHandle library = reinterpret_cast<LibraryHandle>(1);
    EXPECT_FALSE(BindLinkLibraryFrom("/nonexistent/libcomm.so", link, library));
    EXPECT_EQ(library, nullptr);
    ReleaseLinkLibrary(link, library); // nothing loaded: harmless
    EXPECT_EQ(library, nullptr);
}

} // namespace
} // namespace kestrel
