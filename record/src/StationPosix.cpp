// The station's record on Linux: the store's place.
#include "kestrel/record/Recorder.h"

#include "kestrel/store/Store.h"

namespace kestrel::record {

std::string DefaultRecordPath() { return store::DefaultStorePath(); }

bool MakeRecordFolders(const std::string &, std::string &) { return true; } // the store makes its own

} // namespace kestrel::record
