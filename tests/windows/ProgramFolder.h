// What the tests of the Windows programs share: reading what a program wrote, and the program
// as an operator's PC holds it (copied into a folder of its own, beside a comm.dll that
// LoadLibraryW finds there or none, started in that folder or in a working folder holding a
// comm.dll of its own; the folder goes when the object does).
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::wintest {

namespace fs = std::filesystem;

// A build path (forward slashes) as Windows writes it.
inline fs::path NativePath(const char *path) {
    std::string text(path);
    for (char &c : text)
        if (c == '/')
            c = '\\';
    return fs::path(text);
}

inline std::string ReadWhole(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of `text`, each without its "\r\n" or "\n".
inline std::vector<std::string> LinesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class ProgramFolder {
public:
    // `program` (a build path) copied as `name` into a new folder under the temporary one whose
    // name starts with `prefix`; `commDll` beside it, `workingCommDll` into a working folder.
    ProgramFolder(const char *program, const char *name, const char *prefix, const char *commDll,
                  const char *workingCommDll) {
        static int serial = 0;
        folder_ = fs::temp_directory_path() /
                  (std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
        fs::create_directories(folder_);
        program_ = folder_ / name;
        fs::copy_file(NativePath(program), program_);
        if (commDll != nullptr)
            fs::copy_file(NativePath(commDll), folder_ / "comm.dll");
        working_ = folder_;
        if (workingCommDll != nullptr) {
            working_ = folder_ / "work";
            fs::create_directories(working_);
            fs::copy_file(NativePath(workingCommDll), working_ / "comm.dll");
        }
    }
    ~ProgramFolder() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    ProgramFolder(const ProgramFolder &) = delete;
    ProgramFolder &operator=(const ProgramFolder &) = delete;

    const fs::path &folder() const { return folder_; }
    const fs::path &program() const { return program_; }
    // Where the program starts.
    const fs::path &working() const { return working_; }
    fs::path file(const char *name) const { return folder_ / name; }

private:
    fs::path folder_;
    fs::path program_;
    fs::path working_;
};

} // namespace kestrel::wintest
