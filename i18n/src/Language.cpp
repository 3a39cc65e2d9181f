// The selected catalogue and how the user's language chooses it.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "kestrel/i18n/Translation.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrel {

#if defined(_WIN32)
// The English catalogue compiled into the program (po/, generated at build time).
extern const unsigned char kEnglishCatalogueBytes[];
extern const std::size_t kEnglishCatalogueSize;
#endif

namespace {

// Catalogue and language are published together through one pointer, so a reader gets a matching
// pair without taking a lock.
struct Selection {
    const Catalogue *catalogue; // null: the own texts
    Language language;
};

// Every catalogue ever selected stays here, so texts handed out earlier stay valid.
std::mutex keptLock;
// A deque, because push_back leaves references to the elements already in it valid; a vector would
// move them when it grows. Callers hold keptLock.
std::deque<Catalogue> &KeptCatalogues() {
    static std::deque<Catalogue> kept;
    return kept;
}
std::deque<Selection> &KeptSelections() {
    static std::deque<Selection> kept;
    return kept;
}
// Constant initialisation means a tr() that runs in another file's static initialiser already
// finds a valid selection.
constinit const Selection kOwnSelection{nullptr, Language::Own};
std::atomic<const Selection *> selected{&kOwnSelection};

// The selection is complete in its lasting place before its address is published. The release
// store pairs with the acquire loads, so a thread that sees the pointer also sees the catalogue
// behind it.
void Select(const Selection &selection) {
    std::lock_guard lock(keptLock);
    KeptSelections().push_back(selection);
    selected.store(&KeptSelections().back(), std::memory_order_release);
}

const Catalogue *CurrentCatalogue() { return selected.load(std::memory_order_acquire)->catalogue; }

bool IsSet(const char *value) { return value != nullptr && *value != '\0'; }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "en", "en_GB", "en.UTF-8", "en@x": the language part of a locale name is "en".
bool NamesLanguage(std::string_view locale, std::string_view language) {
    // The size test comes before the index, which would otherwise run past the end for a bare
    // "en". "eng" fails because 'g' is no separator.
    return StartsWith(locale, language) &&
           (locale.size() == language.size() ||
            std::string_view("_.@").find(locale[language.size()]) != std::string_view::npos);
}

bool IsCLocale(std::string_view locale) { return locale == "POSIX" || NamesLanguage(locale, "C"); }

// nullopt tells the caller to try the next entry, unlike Own, which ends the search.
std::optional<Language> LanguageOfEntry(std::string_view entry) {
    if (NamesLanguage(entry, "en"))
        return Language::English;
    if (NamesLanguage(entry, "zh"))
        return Language::Own;
    return std::nullopt;
}

std::optional<Catalogue> ReadEnglishCatalogue() {
#if defined(_WIN32)
    return Catalogue::fromMoBytes(
        std::string_view(reinterpret_cast<const char *>(kEnglishCatalogueBytes), kEnglishCatalogueSize));
#else
    for (const std::string &path : CatalogueFiles()) {
        // A file that is missing or refused as a catalogue only moves the search on to the next
        // path.
        if (auto catalogue = Catalogue::fromFile(path))
            return catalogue;
    }
    return std::nullopt;
#endif
}

} // namespace

const char *tr(const char *text) {
    const Catalogue *catalogue = CurrentCatalogue();
    if (catalogue == nullptr || text == nullptr)
        return text;
    // The lookup needs no lock, as a catalogue is not changed once it is published.
    const std::string *translation = catalogue->find(text);
    return translation != nullptr ? translation->c_str() : text;
}

std::string_view tr(std::string_view text) {
    const Catalogue *catalogue = CurrentCatalogue();
    if (catalogue == nullptr)
        return text;
    // Without a translation the result views the caller's own bytes and lives only as long as they
    // do.
    const std::string *translation = catalogue->find(text);
    return translation != nullptr ? std::string_view(*translation) : text;
}

bool SelectLanguage(Language language) {
    if (language == Language::Own) {
        selected.store(&kOwnSelection, std::memory_order_release);
        return true;
    }
    std::optional<Catalogue> catalogue = ReadEnglishCatalogue();
    if (!catalogue) {
        // A catalogue selected earlier is deselected here too, but stays in memory for the texts
        // already handed out.
        selected.store(&kOwnSelection, std::memory_order_release);
        return false;
    }
    SelectCatalogue(std::move(*catalogue), language);
    return true;
}

void SelectCatalogue(Catalogue catalogue, Language language) {
    const Catalogue *kept = nullptr;
    {
        // The inner scope releases keptLock before Select takes it again; the mutex is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lock(keptLock);
        KeptCatalogues().push_back(std::move(catalogue));
        kept = &KeptCatalogues().back();
    }
    Select(Selection{kept, language});
}

Language SelectedLanguage() { return selected.load(std::memory_order_acquire)->language; }

Language LanguageFromLocaleVariables(const char *language, const char *lcAll, const char *lcMessages,
                                     const char *lang) {
    const char *locale = IsSet(lcAll) ? lcAll : IsSet(lcMessages) ? lcMessages : IsSet(lang) ? lang : nullptr;
    // Tested before LANGUAGE is looked at, so LANG=C with LANGUAGE=en still gives the own texts.
    if (locale == nullptr || IsCLocale(locale))
        return Language::Own;
    std::string_view entries = IsSet(language) ? language : locale;
    while (!entries.empty()) {
        const std::size_t colon = entries.find(':');
        // With LANGUAGE "de:en_GB:zh", "de" gives nullopt and "en_GB" then returns English; "zh"
        // is never reached. An empty entry, as in "::", matches nothing.
        if (const auto found = LanguageOfEntry(entries.substr(0, colon)))
            return *found;
        entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    }
    return Language::Own;
}

Language LanguageFromEnvironment() {
#if defined(_WIN32)
    // PRIMARYLANGID drops the regional part, so British and American English both match.
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ENGLISH ? Language::English : Language::Own;
#else
    return LanguageFromLocaleVariables(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                       std::getenv("LANG"));
#endif
}

std::optional<Language> LanguageFromName(std::string_view name) {
    if (name == "en")
        return Language::English;
    if (name == "zh")
        return Language::Own;
    return std::nullopt;
}

std::vector<std::string> CatalogueFilesBeside(std::string_view program) {
    std::vector<std::string> files;
    constexpr std::string_view kRelative = "share/locale/en/LC_MESSAGES/kestrel.mo";
    // Only from a program's absolute place: the working directory has no say. A program in /
    // has / as its folder's parent too.
    const std::size_t slash = program.rfind('/');
    if (program.empty() || program[0] != '/' || slash == std::string_view::npos)
        return files;
    const std::string_view folder = program.substr(0, slash);
    // "/usr/bin/kestrel" gives folder "/usr/bin" and the prefix "/usr". For "/kestrel" the folder
    // is empty, no slash is found, and the path starts at "/share".
    const std::size_t parent = folder.rfind('/');
    files.push_back(std::string(parent == std::string_view::npos ? std::string_view() : folder.substr(0, parent)) +
                    "/" + std::string(kRelative));
    return files;
}

std::vector<std::string> CatalogueFiles() {
    std::vector<std::string> files;
#if !defined(_WIN32)
    constexpr std::string_view kPackagedCatalogue = "/usr/share/locale/en/LC_MESSAGES/kestrel.mo";
    std::string program(4096, '\0');
    // readlink writes no terminating NUL, so the string is cut to the returned length. On failure
    // (-1) only the fixed paths below are listed.
    const ssize_t length = readlink("/proc/self/exe", program.data(), program.size() - 1);
    if (length > 0) {
        program.resize(std::size_t(length));
        files = CatalogueFilesBeside(program);
    }
    files.emplace_back(KESTREL_INSTALLED_CATALOGUE);
    // Keeps the same path from being tried twice when the installed one is already the packaged
    // one.
    if (files.back() != kPackagedCatalogue)
        files.emplace_back(kPackagedCatalogue);
#endif
    return files;
}

} // namespace kestrel
