// man_page_check PAGE [--section NAME run PROGRAM | --section NAME getenv SOURCE-LIST |
//                      --also NAME WORD]...
// Checks that the items of a manual page's sections are what the program has, both ways: every
// word set in bold in the tag line of an item (.TP) of section NAME is in the section's list,
// and every word of the list is such a word. A section's list is what PROGRAM prints (one word
// a line; for instance the option table of the program), or the variables that the sources
// named in SOURCE-LIST (one path a line) read with getenv("..."), plus the words given with
// --also (a variable the dynamic loader reads for the program). Prints every difference; the
// exit code is 1 when there is one, 2 on a usage or I/O error.
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments of a roff request line, as roff splits them: at spaces, double quotes keeping
// one argument together.
std::vector<std::string> Arguments(const std::string &line) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any || !current.empty())
                arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty())
        arguments.push_back(current);
    return arguments;
}

std::string Unescape(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
}

// The words set in bold on one tag line: the arguments of .B, the alternate arguments of
// .BR/.BI (first, third, ...) and .RB/.IB (second, fourth, ...), and \fB...\fR runs of text.
std::vector<std::string> BoldWords(const std::string &line) {
    std::vector<std::string> bold;
    if (line.size() > 1 && line[0] == '.') {
        const std::vector<std::string> arguments = Arguments(
            line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' ') + 1));
        const std::string request = line.substr(1, line.find(' ') - 1);
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const bool isBold = request == "B" || ((request == "BR" || request == "BI") && i % 2 == 0) ||
                                ((request == "RB" || request == "IB") && i % 2 == 1);
            if (isBold)
                bold.push_back(arguments[i]);
        }
    } else {
        static const std::regex run(R"(\\fB(.*?)\\f[RPI])");
        for (std::sregex_iterator it(line.begin(), line.end(), run), end; it != end; ++it)
            bold.push_back((*it)[1]);
    }
    std::vector<std::string> words;
    for (const std::string &text : bold) {
        std::istringstream split(Unescape(text));
        for (std::string word; split >> word;) {
            while (!word.empty() && (word.back() == ',' || word.back() == ';'))
                word.pop_back();
            if (!word.empty())
                words.push_back(word);
        }
    }
    return words;
}

// The bold words of every item's tag line, section by section (.SH name).
std::map<std::string, std::set<std::string>> TagWords(const std::string &page) {
    std::map<std::string, std::set<std::string>> sections;
    std::istringstream lines(page);
    std::string line, section;
    bool tagNext = false;
    while (std::getline(lines, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            section = Arguments(line.substr(4)).empty() ? "" : line.substr(4);
            section = std::regex_replace(section, std::regex("\""), "");
            sections[section];
            tagNext = false;
        } else if (line == ".TP" || line.rfind(".TP ", 0) == 0) {
            tagNext = true;
        } else if (tagNext) {
            for (const std::string &word : BoldWords(line))
                sections[section].insert(word);
            tagNext = false;
        }
    }
    return sections;
}

std::set<std::string> PrintedBy(const std::string &program) {
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(program.c_str(), "r"), pclose);
    if (!pipe)
        throw std::runtime_error("cannot run " + program);
    std::set<std::string> words;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), int(buffer.size()), pipe.get())) {
        std::string word(buffer.data());
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r'))
            word.pop_back();
        if (!word.empty())
            words.insert(word);
    }
    if (pclose(pipe.release()) != 0)
        throw std::runtime_error(program + " failed");
    return words;
}

std::set<std::string> ReadBy(const std::string &sourceList) {
    static const std::regex getenv(R"(getenv\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)\")");
    std::set<std::string> variables;
    std::istringstream paths(ReadFile(sourceList));
    for (std::string path; std::getline(paths, path);) {
        if (path.empty())
            continue;
        const std::string source = ReadFile(path);
        for (std::sregex_iterator it(source.begin(), source.end(), getenv), end; it != end; ++it)
            variables.insert((*it)[1]);
    }
    return variables;
}

} // namespace

int main(int argc, char **argv) {
    try {
        if (argc < 2)
            throw std::invalid_argument(
                "usage: man_page_check PAGE [--section NAME run|getenv ARG | --also NAME WORD]...");
        const std::string pagePath = argv[1];
        std::map<std::string, std::set<std::string>> expected;
        for (int i = 2; i < argc;) {
            const std::string option = argv[i];
            if (option == "--section" && i + 3 < argc) {
                const std::string name = argv[i + 1], kind = argv[i + 2], argument = argv[i + 3];
                const std::set<std::string> words = kind == "run" ? PrintedBy(argument)
                                                    : kind == "getenv"
                                                        ? ReadBy(argument)
                                                        : throw std::invalid_argument("unknown kind " + kind);
                expected[name].insert(words.begin(), words.end());
                i += 4;
            } else if (option == "--also" && i + 2 < argc) {
                expected[argv[i + 1]].insert(argv[i + 2]);
                i += 3;
            } else {
                throw std::invalid_argument("unexpected argument " + option);
            }
        }
        const auto documented = TagWords(ReadFile(pagePath));
        int differences = 0;
        for (const auto &[section, words] : expected) {
            const auto found = documented.find(section);
            if (found == documented.end()) {
                if (words.empty())
                    continue; // nothing to document, no section needed
                std::cerr << pagePath << ": no section " << section << "\n";
                ++differences;
                continue;
            }
            for (const std::string &word : words)
                if (!found->second.count(word)) {
                    std::cerr << pagePath << ": " << section << " has no item for " << word << "\n";
                    ++differences;
                }
            for (const std::string &word : found->second)
                if (!words.count(word)) {
                    std::cerr << pagePath << ": " << section << " has an item for " << word
                              << ", which the program does not have\n";
                    ++differences;
                }
        }
        if (differences == 0)
            std::cout << pagePath << ": every item is the program's, and every one of the program's is there\n";
        return differences == 0 ? 0 : 1;
    } catch (const std::exception &error) {
        std::cerr << "man_page_check: " << error.what() << "\n";
        return 2;
    }
}
