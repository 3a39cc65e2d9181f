// The operator's texts in the user's language. Every text is written in the code in the
// program's own language (Chinese), UTF-8, and is its own message id: a catalogue (a gettext
// .mo file, po/ in the source tree) maps ids to another language. With no catalogue selected,
// or an id the catalogue lacks, a text is shown exactly as written, so nothing can ever show
// less than the program's own texts.
//
// Marking: tr("...") where a text is shown; trNoop("...") where a text is defined in a table
// and looked up later with tr(field). The template po/kestrel.pot is extracted from these two
// names (cmake --build <dir> --target kestrel-pot).
//
// Threads: SelectLanguage is meant for a program's start, before the threads that show texts;
// tr may be called from any thread at any time, and a text it returns stays valid for the whole
// run (catalogues, once loaded, are never freed).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrel {

enum class Language {
    Own,     // the texts as written (Chinese)
    English, // the English catalogue
};

// Marks a text for the catalogue; returns it unchanged. Usable in constant tables.
constexpr const char *trNoop(const char *text) { return text; }

// The selected language's form of `text`, or `text` itself. The pointer form returns a
// NUL-terminated text, so a format string keeps working as one; a translated format has the
// same conversions, in the same order, as its id (checked when the catalogue is read).
#if defined(__GNUC__)
__attribute__((format_arg(1)))
#endif
const char *
tr(const char *text);
std::string_view tr(std::string_view text);

// One catalogue: message id -> translation, both UTF-8.
class Catalogue {
public:
    // Reads the bytes of a GNU .mo file (either byte order). nullopt, with `error` set when
    // given, for a file that is not one or whose header does not declare UTF-8; every offset
    // and length is checked against the bytes, and a file over 1 MiB or whose strings share
    // their bytes is refused (so memory stays linear in the size). Entries with a context and
    // the header are skipped; of a plural entry the singular id and first form are kept. A
    // translation whose printf conversions differ from its id's, that is empty, that is not
    // valid UTF-8 or that holds a control character (but line ends and tabs) is dropped: the
    // id is shown.
    static std::optional<Catalogue> fromMoBytes(std::string_view bytes, std::string *error = nullptr);
    // Reads a .mo file; nullopt when it cannot be read or is not a valid catalogue.
    static std::optional<Catalogue> fromFile(const std::string &path, std::string *error = nullptr);

    // The translation of `id`, or null.
    const std::string *find(std::string_view id) const;
    std::size_t size() const { return entries_.size(); }
    // Calls `visit(id, translation)` for every entry, in no particular order.
    template <typename Visit>
    void forEach(Visit &&visit) const {
        for (const auto &[id, translation] : entries_)
            visit(std::string_view(id), std::string_view(translation));
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> entries_;
};

// The printf conversions of a format text in order ("%04X", "%u", "%%" ...), as written. A '%'
// that starts no valid conversion is returned as "%?" so that it never compares equal to one.
std::vector<std::string> FormatConversions(std::string_view text);

// Selects the language of every later tr(). English reads the English catalogue: on Linux the
// first readable file of CatalogueFiles(); on Windows the copy compiled into the program.
// Returns false when English was asked for and no catalogue could be read: the texts then stay
// as written. Own drops any catalogue.
bool SelectLanguage(Language language);
// Selects `catalogue` itself (tests; other catalogues). It is kept for the rest of the run.
void SelectCatalogue(Catalogue catalogue, Language language = Language::English);
Language SelectedLanguage();

// The user's language: on Linux from the locale variables of the environment
// (LanguageFromLocaleVariables), on Windows from GetUserDefaultUILanguage (English when its
// primary language is English).
Language LanguageFromEnvironment();
// The gettext rules over the four variables (null or empty: unset): the locale is the first set
// of LC_ALL, LC_MESSAGES, LANG; a C or POSIX locale (C.UTF-8 included), or none, means the
// own texts, whatever LANGUAGE says. Otherwise the entries of LANGUAGE (a colon-separated list)
// are tried in order, or the locale alone when LANGUAGE is unset: the first naming English (en,
// en_GB.UTF-8, ...) selects English, the first naming Chinese (zh...) the own texts, which are
// always there; entries of other languages are passed over, and none left means the own texts.
Language LanguageFromLocaleVariables(const char *language, const char *lcAll, const char *lcMessages, const char *lang);
// Reads --lang's value: "en" English, "zh" the own texts; nullopt for anything else.
std::optional<Language> LanguageFromName(std::string_view name);

// Where the English catalogue is looked for on Linux, in order: beside the program's folder
// (<program folder>/../share/locale/en/LC_MESSAGES/kestrel.mo, which is the build tree's
// build/share/... for build/bin/ and /usr/share/... for /usr/bin/), then the installed path.
std::vector<std::string> CatalogueFiles();
// The first of those for the program at `program`, an absolute path with its links resolved
// (/proc/self/exe): none for anything else, so the working directory never chooses one.
std::vector<std::string> CatalogueFilesBeside(std::string_view program);

} // namespace kestrel
