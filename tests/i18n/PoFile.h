// A small reader of .po/.pot files for the tests: the entries' ids and translations, the
// header and obsolete entries left out.
#pragma once

#include <string>
#include <vector>

namespace kestrel::test {

struct PoEntry {
    std::string id;
    std::string translation;
};

// Fails the calling test (ADD_FAILURE) when the file cannot be read.
std::vector<PoEntry> ReadPoFile(const std::string &path);

} // namespace kestrel::test
