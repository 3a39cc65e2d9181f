#include "kestrel/link/LinkFunctions.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

#include <array>
#include <string>

#include "kestrel/base/NameTable.h"

namespace kestrel {

namespace {

#ifdef _WIN32
LibraryHandle OpenLibraryFile(const char *fileName) {
    const std::string narrow(fileName);
    const std::wstring wide(narrow.begin(), narrow.end()); // file names here are ASCII
    // Only the program's own folder and System32: a comm.dll planted in the working folder or on
    // PATH is never loaded.
    return reinterpret_cast<LibraryHandle>(
        LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}
void *Symbol(LibraryHandle library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibraryFile(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }
constexpr const char *kCommFileName = "comm.dll";
#else
LibraryHandle OpenLibraryFile(const char *fileName) { return dlopen(fileName, RTLD_NOW | RTLD_LOCAL); }
// dlsym also searches the libraries `library` depends on; GetProcAddress looks only at the file
// itself. Take an address only when it lies in the library's own file.
void *Symbol(LibraryHandle library, const char *name) {
    void *address = dlsym(library, name);
    if (address == nullptr)
        return nullptr;
    link_map *own = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr)
        return nullptr;
    Dl_info info{};
    link_map *holder = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void **>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own)
        return nullptr;
    return address;
}
void CloseLibraryFile(LibraryHandle library) { dlclose(library); }
constexpr const char *kCommFileName = "libcomm.so";
#endif

template <typename Entry>
bool Resolve(LibraryHandle library, const char *name, Entry &entry) {
    void *address = Symbol(library, name);
    // Function and object pointers share a representation on every platform we build for.
    entry = reinterpret_cast<Entry>(address);
    return address != nullptr;
}

} // namespace

bool BindLinkLibrary(LinkFunctions &link, LibraryHandle &library) {
    return BindLinkLibraryFrom(kCommFileName, link, library);
}

bool BindLinkLibraryFrom(const char *fileName, LinkFunctions &link, LibraryHandle &library) {
    library = OpenLibraryFile(fileName);
    if (library == nullptr) {
        link = LinkFunctions{};
        return false;
    }
    // Resolve every name even after a miss: the order is fixed, the result is all or nothing.
    bool complete = true;
    complete = Resolve(library, "OpenIndex", link.OpenIndex) && complete;
    complete = Resolve(library, "Close", link.Close) && complete;
    complete = Resolve(library, "SetRcvTimeOut", link.SetRcvTimeOut) && complete;
    complete = Resolve(library, "SetSndTimeOut", link.SetSndTimeOut) && complete;
    complete = Resolve(library, "SndData", link.SndData) && complete;
    complete = Resolve(library, "RcvData", link.RcvData) && complete;
    complete = Resolve(library, "SetRep", link.SetRep) && complete;
    complete = Resolve(library, "GetRep", link.GetRep) && complete;
    complete = Resolve(library, "GetErrorCode", link.GetErrorCode) && complete;
    if (!complete) {
        ReleaseLinkLibrary(link, library);
        return false;
    }
    return true;
}

void ReleaseLinkLibrary(LinkFunctions &link, LibraryHandle &library) {
    if (library != nullptr)
        CloseLibraryFile(library);
    library = nullptr;
    link = LinkFunctions{};
}

std::string_view CommCallName(CommCall call) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "OpenIndex", "Close",  "SetSndTimeOut", "SetRcvTimeOut", "SndData",
        "RcvData",   "SetRep", "GetRep",        "GetErrorCode",
    };
    return NameIn(kNames, call);
}

namespace {
std::uint32_t KESTREL_COMM_CALL InertOpen(std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
std::uint32_t InertPlain() { return 0; }
std::uint32_t KESTREL_COMM_CALL InertTimeOut(std::uint32_t) { return 0; }
std::uint32_t KESTREL_COMM_CALL InertTransfer(std::uint8_t *, std::uint32_t) { return 0; }
} // namespace

LinkFunctions InertLink() {
    LinkFunctions link;
    link.OpenIndex = InertOpen;
    link.Close = InertPlain;
    link.SetSndTimeOut = InertTimeOut;
    link.SetRcvTimeOut = InertTimeOut;
    link.SndData = InertTransfer;
    link.RcvData = InertTransfer;
    link.SetRep = InertTransfer;
    link.GetRep = InertTransfer;
    link.GetErrorCode = InertPlain;
    return link;
}

} // namespace kestrel
