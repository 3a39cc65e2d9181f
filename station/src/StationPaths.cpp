// Where the station file is looked for, and the host's name, on this system.
#include "kestrel/station/Station.h"

#ifdef _WIN32
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "kestrel/base/Wide.h"
#else
#include <unistd.h>

#include <cstdlib>
#endif

namespace kestrel::station {

#ifdef _WIN32
namespace {

std::wstring KnownFolder(const KNOWNFOLDERID &id) {
    PWSTR path = nullptr;
    std::wstring folder;
    if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK && path != nullptr)
        folder = path;
    CoTaskMemFree(path);
    return folder;
}

} // namespace

std::string SystemStationPath() {
    // The shell's own answer, not %PROGRAMDATA%: a user cannot move the station's policy.
    std::wstring folder = KnownFolder(FOLDERID_ProgramData);
    if (folder.empty())
        folder = L"C:\\ProgramData";
    return Utf8FromWide(folder) + "\\Kestrel\\station.toml";
}

std::string UserStationPath() {
    wchar_t base[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"APPDATA", base, MAX_PATH);
    std::wstring folder = length > 0 && length < MAX_PATH ? std::wstring(base, length) : std::wstring();
    if (folder.empty())
        folder = KnownFolder(FOLDERID_RoamingAppData);
    return folder.empty() ? std::string() : Utf8FromWide(folder) + "\\Kestrel\\station.toml";
}

std::string HostName() {
    wchar_t name[256];
    DWORD length = 256;
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &length) && length > 0)
        return Utf8FromWide(std::wstring_view(name, length));
    return "unknown";
}
#else
std::string SystemStationPath() { return "/etc/kestrel/station.toml"; }

std::string UserStationPath() {
    // As the XDG base directories have it: a relative $XDG_CONFIG_HOME is ignored.
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/kestrel/station.toml";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/kestrel/station.toml";
    return {};
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        return name;
    return "unknown";
}
#endif

} // namespace kestrel::station
