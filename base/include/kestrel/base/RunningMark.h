// RunningMark: on Windows, the named object a running kestrel.exe or kestrel-cli.exe holds for
// its life, so that the installer and the uninstaller can tell that a program of the folder they
// are about to change is running (a running program's files cannot be replaced or deleted).
//
// The object is the mutex "Global\Kestrel running in <folder>", where <folder> is the program's
// folder as its long path name, lower-cased by CharLowerW, with every '\' written '/' (a name
// holds no further '\'). app/win32/installer/kestrel.nsi makes the same name from $INSTDIR; keep
// both in step. Global, so that a program in another session (another user signed in) counts.
// Nobody waits on the mutex: it only has to exist, and it goes with the last process holding it,
// however that process ends.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace kestrel {

// The mark's name for a folder (no trailing '\'), as described above.
inline std::wstring RunningMarkName(const std::wstring &folder) {
    std::wstring path = folder;
    if (const DWORD size = GetLongPathNameW(folder.c_str(), nullptr, 0); size > 0) {
        std::wstring longPath(size, L'\0');
        const DWORD length = GetLongPathNameW(folder.c_str(), longPath.data(), size);
        if (length > 0 && length < size) {
            longPath.resize(length);
            path = longPath;
        }
    }
    if (!path.empty())
        CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
    for (wchar_t &c : path)
        if (c == L'\\')
            c = L'/';
    return L"Global\\Kestrel running in " + path;
}

// Takes the mark of the running program's folder for the rest of the process. A mark that cannot
// be made (an odd folder name) only means an installer cannot see this program; it stops nothing.
inline void HoldRunningMark() {
    std::wstring program(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (length == 0)
            return;
        if (length < program.size())
            break;
        program.resize(program.size() * 2);
    }
    program.resize(length);
    const std::wstring::size_type slash = program.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return;
    static const HANDLE mark = CreateMutexW(nullptr, FALSE, RunningMarkName(program.substr(0, slash)).c_str());
    (void)mark; // held until the process ends
}

} // namespace kestrel
#endif
