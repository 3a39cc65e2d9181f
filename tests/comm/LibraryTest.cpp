// libcomm.so as the programs load it: what it exports, and that unloading closes.
#include "comm/comm.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace {

// Runs nm on the library's dynamic symbol table and keeps the third field of each line. Lines with
// fewer fields are skipped, and if the command cannot be started the set stays empty, which fails
// the comparison.
std::set<std::string> exportedNames() {
    const std::string command = std::string(KESTREL_NM) + " -D --defined-only '" + KESTREL_COMM_LIBRARY + "'";
    std::set<std::string> names;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(CommLibrary, ExportsExactlyTheTwelveFunctionsAndTheRecord) {
    const std::set<std::string> expected = {"Open",       "OpenIndex",  "Close",  "SetSndTimeOut", "SetRcvTimeOut",
                                            "SndData",    "RcvData",    "SetRep", "GetRep",        "GetErrorCode",
                                            "GetDevPath", "GetDevItem", "hid"};
    // Comparing whole sets catches an unintended extra export as well as a missing one.
    EXPECT_EQ(exportedNames(), expected);
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(CommLibrary, UnloadingClosesWhatAnOpenHolds) {
    // Counted before loading, so that descriptors opened by the load itself must be gone at the
    // end too.
    const std::size_t before = openDescriptors();
    // RTLD_NOW makes an unresolved symbol fail here and not in a later call; RTLD_LOCAL keeps the
    // library's names out of global lookup.
    void *library = dlopen(KESTREL_COMM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using OpenIndexFn = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t);
    using ErrorFn = std::uint32_t (*)();
    auto openIndex = reinterpret_cast<OpenIndexFn>(dlsym(library, "OpenIndex"));
    auto errorCode = reinterpret_cast<ErrorFn>(dlsym(library, "GetErrorCode"));
    auto *record = static_cast<HidDeviceRecord *>(dlsym(library, "hid"));
    auto getDevItem = reinterpret_cast<HidDeviceRecord *(*)()>(dlsym(library, "GetDevItem"));
    ASSERT_TRUE(openIndex && errorCode && record && getDevItem);
    // The exported record and the one the function returns must be the same object, as programs
    // may reach it either way.
    EXPECT_EQ(getDevItem(), record);
    EXPECT_EQ(errorCode(), 0u);
    // A failed open keeps its two wake descriptors until Close; unloading must release them.
    EXPECT_EQ(openIndex(0x10483, 0x5761, 1), 0u);
    EXPECT_EQ(errorCode(), COMM_ERR_NOT_FOUND);
    // A lower bound, because loading and searching for devices may open further descriptors.
    EXPECT_GE(openDescriptors(), before + 2);
    // From here on the function pointers and `record` point into an unloaded library and must not
    // be used.
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(openDescriptors(), before) << "the destructor closed, releasing the wake descriptors";
}

} // namespace
