// The README's reason table and kestrel-cli(1)'s reason list are the failure table, row for
// row: each is rendered here from ReasonTable() and compared with the file, and a difference
// prints the section to paste.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrel/link/FailureReasons.h"

namespace kestrel {
namespace {

// A file that can't be opened gives an empty string, and the searches in the tests then fail on
// their ASSERT. Binary mode keeps the line ends as they are.
std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One link's texts, as the operator reads them: line ends dropped, the lines of one session
// joined by " / ".
std::string Lines(const std::array<const char *, 2> &texts) {
    std::string out;
    for (const char *text : texts) {
        // A null pointer ends the list, so a link whose first text is null gives an empty string,
        // which Texts() takes as no text.
        if (text == nullptr)
            break;
        std::string line(text);
        // Repeats until no line end is left: `A\r\n` and `B\r\n` become `A / B`.
        while (line.ends_with("\r\n"))
            line.resize(line.size() - 2);
        out += (out.empty() ? "" : " / ") + line;
    }
    return out;
}

// `open` and `close` around each link's texts; both links' when they differ, with the link.
std::string Texts(const ReasonRow &row, const std::string &open, const std::string &close) {
    const std::string wired = Lines(row.wired);
    const std::string wireless = Lines(row.wireless);
    // One text is enough when the links agree or only one has any. With A for wired and B for
    // wireless, both are shown, each in its own marks and followed by its link.
    if (wired.empty() || wireless.empty() || wired == wireless) {
        const std::string &only = wired.empty() ? wireless : wired;
        return only.empty() ? std::string() : open + only + close;
    }
    return open + wired + close + " (wired), " + open + wireless + close + " (wireless)";
}

std::string Markdown() {
    std::string out = "| reason | result | operator text | cause |\n| --- | --- | --- | --- |\n";
    for (const ReasonRow &row : ReasonTable()) {
        const std::string texts = Texts(row, "\"", "\"");
        out += "| `" + std::string(row.code) + "` | " + std::string(ResultName(row.result)) + " | " +
               (texts.empty() ? "none" : texts) + " | " + std::string(row.cause) + " |\n";
    }
    return out;
}

// A bare hyphen may be typeset as a typographic one in roff, so `a-b` becomes `a\-b`.
std::string Roff(std::string_view text) {
    std::string out;
    for (char c : text)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

std::string ManPage() {
    std::string out = ".RS\n";
    for (std::size_t i = 0; i < ReasonTable().size(); ++i) {
        const ReasonRow &row = ReasonTable()[i];
        std::string cause(row.cause);
        // toupper is undefined for negative values, and char may be signed, hence the cast.
        cause[0] = char(std::toupper(static_cast<unsigned char>(cause[0])));
        const std::string texts = Texts(row, "\\(lq", "\\(rq");
        // Only the first entry sets the indent of 10; the later .TP lines keep it.
        out += std::string(i == 0 ? ".TP 10\n" : ".TP\n") + ".B " + Roff(row.code) + "\n" + Roff(cause) + " (" +
               Roff(ResultName(row.result)) + ")" + (texts.empty() ? "" : ": " + texts) + ".\n";
    }
    return out + ".RE\n";
}

TEST(ReasonManual, TheReadmeTableIsTheFailureTable) {
    const std::string readme = FileText(KESTREL_SOURCE_DIR "/README.md");
    const std::string expected = Markdown();
    const std::size_t at = readme.find("| reason | result | operator text | cause |\n");
    ASSERT_NE(at, std::string::npos);
    // The table ends at the first blank line, and the + 1 takes in the line end of its last row,
    // which Markdown() writes as well. With no blank line after it, the length wraps to a huge
    // number and substr takes the rest of the file.
    const std::size_t end = readme.find("\n\n", at);
    EXPECT_EQ(readme.substr(at, end + 1 - at), expected) << "README.md's reason table should read:\n" << expected;
}

TEST(ReasonManual, TheManPageListIsTheFailureTable) {
    const std::string page = FileText(KESTREL_SOURCE_DIR "/debian/man/kestrel-cli.1");
    const std::string expected = ManPage();
    const std::string intro = ".B reason\nis one of:\n";
    const std::size_t at = page.find(intro);
    ASSERT_NE(at, std::string::npos);
    // The intro isn't part of what ManPage() renders, so the comparison starts right after it, at
    // .RS.
    const std::size_t begin = at + intro.size();
    const std::size_t end = page.find(".RE\n", begin);
    ASSERT_NE(end, std::string::npos);
    // The 4 is the length of `.RE\n`, which the rendered list ends with too.
    EXPECT_EQ(page.substr(begin, end + 4 - begin), expected) << "kestrel-cli.1's reason list should read:\n"
                                                             << expected;
}

} // namespace
} // namespace kestrel
