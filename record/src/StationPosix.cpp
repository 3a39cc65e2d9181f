// The station's defaults on Linux: the host's name and the store's place.
#include "kestrel/record/Recorder.h"

#include <unistd.h>

#include "kestrel/store/Store.h"

namespace kestrel::record {

std::string DefaultStationName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string DefaultRecordPath() { return store::DefaultStorePath(); }

bool MakeRecordFolders(const std::string &, std::string &) { return true; } // the store makes its own

} // namespace kestrel::record
