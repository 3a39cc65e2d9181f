// The station's record on Windows: the JSON Lines file in the user's local application data.
#include "kestrel/record/Recorder.h"

#include <windows.h>

#include "kestrel/base/Utf.h"

namespace kestrel::record {

namespace {
std::string Utf8(const wchar_t *text, std::size_t length) {
    return Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t *>(text), length));
}
} // namespace

std::string DefaultRecordPath() {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, DWORD(std::size(folder)));
    if (length == 0 || length >= std::size(folder))
        return "Kestrel\\records.jsonl";
    return Utf8(folder, length) + "\\Kestrel\\records.jsonl";
}

// Every missing folder of `file`, as the store does on Linux.
bool MakeRecordFolders(const std::string &file, std::string &error) {
    const std::u16string wide = Utf16FromUtf8(file);
    for (std::size_t at = 0; at < wide.size(); ++at) {
        if (wide[at] != u'\\' && wide[at] != u'/')
            continue;
        const std::u16string part = wide.substr(0, at);
        if (part.empty() || part.back() == u':' || part == u"\\" ||
            part.find_first_not_of(u"\\/") == std::u16string::npos)
            continue;
        if (CreateDirectoryW(reinterpret_cast<const wchar_t *>(part.c_str()), nullptr) ||
            GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_ACCESS_DENIED)
            continue;
        error = "its folder cannot be created (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

} // namespace kestrel::record
