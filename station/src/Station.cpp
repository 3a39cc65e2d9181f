// The station file's reader: toml++ parses, this checks every table, key, type and value
// before any of it is taken, and loads the file that the policy picks.
#include "kestrel/station/Station.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

// toml++ header-only, without exceptions (a parse returns its error) and without its wide
// string helpers, which would pull <Windows.h> into the mingw build.
#define TOML_HEADER_ONLY           1
#define TOML_EXCEPTIONS            0
#define TOML_ENABLE_WINDOWS_COMPAT 0
// Nothing here writes TOML back out, so the library's serializers stay out of the build.
#define TOML_ENABLE_FORMATTERS     0
#include <toml++/toml.h>

#ifdef _WIN32
#include "kestrel/base/Wide.h"
#else
#include <sys/stat.h>
#endif

namespace kestrel::station {
namespace {

// The values line.sslmode accepts, spelled as libpq spells them. The refusal message lists them in
// this order.
const char *const kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

// The article belongs to the name, because callers paste the result after "not": "takes a string,
// not an integer". The switch has no default, so a compiler that checks enumerations can point out
// a node type added later.
std::string TypeName(toml::node_type type) {
    switch (type) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

// Looks at the text alone, not the disk. On Windows "C:records" (relative to the drive's current
// folder) and "\records" (relative to the current drive) are both refused, while "C:\" passes with
// exactly three characters.
bool IsAbsolutePath(std::string_view path) {
#ifdef _WIN32
    // A drive's root (C:\ or C:/) or a share (\\server\...).
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    // Only backslashes start a share here; "//server/x" is not accepted.
    return path.starts_with("\\\\");
#else
    return path.starts_with('/');
#endif
}

// One key of a table: what it takes and where it goes. `take` returns an error text, empty
// when the value was taken.
struct Key {
    // Points at a string literal in Tables(), so it stays valid for the whole run.
    std::string_view name;
    std::function<std::string(const toml::node &, StationConfig &)> take;
};
struct Table {
    std::string_view name;
    std::vector<Key> keys;
};

// A string value, checked: `check` returns what is wrong with it, empty when nothing is.
std::string TakeString(const toml::node &node, std::string &into,
                       const std::function<std::string(const std::string &)> &check = {}) {
    // value_exact converts nothing: an integer 5 where a string belongs is refused, not turned
    // into "5".
    const std::optional<std::string> value = node.value_exact<std::string>();
    if (!node.is_string() || !value)
        return "takes a string, not " + TypeName(node.type());
    if (value->find('\0') != std::string::npos)
        return "holds a NUL character";
    // The default argument is an empty function, which tests false: without a check any string
    // passes, an empty one too.
    if (check) {
        if (std::string error = check(*value); !error.empty())
            return error;
    }
    // Assigned only after every check, so a refused value leaves the target as it was.
    into = *value;
    return {};
}

// Reads into a local first, so the optional stays unset when the value is refused and an unset
// optional keeps meaning that the file gave no value.
std::string TakeOptionalString(const toml::node &node, std::optional<std::string> &into,
                               const std::function<std::string(const std::string &)> &check) {
    std::string value;
    std::string error = TakeString(node, value, check);
    if (error.empty())
        into = value;
    return error;
}

// Strict about the type: 1 and "true" are refused.
std::string TakeBool(const toml::node &node, bool &into) {
    if (!node.is_boolean())
        return "takes true or false, not " + TypeName(node.type());
    into = node.as_boolean()->get();
    return {};
}

// Blank counts as empty: "" and " \t " are both refused. A value with other text keeps its
// surrounding blanks, since nothing is trimmed.
std::string NotEmpty(const std::string &value) {
    return value.find_first_not_of(" \t") == std::string::npos ? "is empty" : "";
}

// The line store's target names its server, never a secret: a password (a `password`
// keyword, or a URI's user:password@) belongs in libpq's password file.
std::string NamesNoPassword(const std::string &value) {
    if (std::string error = NotEmpty(value); !error.empty())
        return error;
    // The copy is only for searching, so PASSWORD= is found as well; the value is stored as
    // written. Folding ASCII by hand keeps the result independent of the locale.
    std::string lower = value;
    for (char &c : lower)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool holds = false;
    // Looks at every occurrence, because the first may be part of another word. In
    // "host=password-db password=x" the first is followed by '-', and the second, followed by '=',
    // decides. Being a substring search, it also catches sslpassword=.
    for (std::size_t at = lower.find("password"); at != std::string::npos && !holds;
         at = lower.find("password", at + 1)) {
        // 8 is the length of "password". Blanks are skipped because libpq allows them around the
        // equals sign, as in "password = x".
        const std::size_t next = lower.find_first_not_of(" \t", at + 8);
        holds = next != std::string::npos && lower[next] == '=';
    }
    if (const std::size_t scheme = lower.find("://"); !holds && scheme != std::string::npos) {
        const std::size_t begin = scheme + 3;
        const std::size_t end = lower.find_first_of("/?", begin);
        // The authority ends at the path or the query, so an '@' or ':' further on does not count.
        // Without either, npos makes substr take the rest.
        const std::string authority = lower.substr(begin, end == std::string::npos ? end : end - begin);
        const std::size_t userEnd = authority.rfind('@');
        holds = userEnd != std::string::npos && authority.substr(0, userEnd).find(':') != std::string::npos;
    }
    return holds ? "holds a password: keep it in libpq's password file (~/.pgpass or PGPASSFILE), or let the "
                   "server authenticate the station by certificate or peer"
                 : "";
}

// The one description of the file's format: ParseStation checks against it, the refusals quote its
// names and StationKeys lists it, so a key added here shows up in all three. It is built on the
// first call and not changed afterwards.
const std::vector<Table> &Tables() {
    static const std::vector<Table> tables = {
        {"station",
         {{"name", [](const toml::node &n, StationConfig &c) { return TakeString(n, c.name, NotEmpty); }},
          {"line", [](const toml::node &n, StationConfig &c) { return TakeString(n, c.line); }}}},
        {"record",
         {{"enabled", [](const toml::node &n, StationConfig &c) { return TakeBool(n, c.record); }},
          {"path",
           [](const toml::node &n, StationConfig &c) {
               // A relative path would depend on the folder the program happens to be started in.
               // Emptiness is tested first to give the plainer message.
               return TakeOptionalString(n, c.recordPath, [](const std::string &value) -> std::string {
                   if (value.empty())
                       return "is empty";
                   if (!IsAbsolutePath(value))
                       return "'" + value + "' is not an absolute path";
                   return {};
               });
           }}}},
        {"job", {{"verify", [](const toml::node &n, StationConfig &c) { return TakeBool(n, c.verify); }}}},
        {"line",
         {{"store",
           [](const toml::node &n, StationConfig &c) { return TakeOptionalString(n, c.lineStore, NamesNoPassword); }},
          {"sslmode",
           [](const toml::node &n, StationConfig &c) {
               // Compared exactly, so "Require" is refused, and so is an empty string.
               return TakeOptionalString(n, c.lineSslMode, [](const std::string &value) -> std::string {
                   for (const char *mode : kSslModes) {
                       if (value == mode)
                           return {};
                   }
                   std::string error = "'" + value + "' is not one of";
                   for (const char *mode : kSslModes)
                       error += std::string(" ") + mode;
                   return error;
               });
           }}}},
    };
    return tables;
}

std::string Where(const std::string &source, const toml::source_region &region) {
    return region.begin.line > 0 ? source + ":" + std::to_string(region.begin.line) : source;
}

// Builds "file:line: path: what", for example "/etc/kestrel/station.toml:3: job.verify: takes true
// or false, not a string".
std::string Refusal(const std::string &source, const toml::key &key, const toml::node &node, const std::string &path,
                    const std::string &what) {
    // The key's own place; a table made implicitly by a dotted key has none of its own.
    const toml::source_region &region = key.source().begin.line > 0 ? key.source() : node.source();
    return Where(source, region) + ": " + path + ": " + what;
}

StationLoad Refused(std::string error) {
    StationLoad load;
    load.error = std::move(error);
    return load;
}

// Missing is kept apart from Failed because LoadStationFrom may go on to another place after the
// first but stops at the second.
enum class ReadResult { Read, Missing, Failed };

// Appends to `text` without clearing it. LoadStationFrom hands the same string to a second read,
// which works because a Missing result has added nothing.
ReadResult ReadWholeFile(const std::string &path, std::string &text, std::string &error) {
    // errno is read below even if fopen did not set it; a stale ENOENT would make a failure look
    // like a missing file.
    errno = 0;
#ifdef _WIN32
    // The narrow fopen would take the UTF-8 path in the system's code page.
    std::FILE *file = _wfopen(WideFromUtf8(path).c_str(), L"rb");
#else
    std::FILE *file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) {
        // ENOTDIR: a part of the path is a file, not a folder, so nothing can exist below it.
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadResult::Missing;
        error = path + ": cannot be read: " + std::strerror(errno);
        return ReadResult::Failed;
    }
    char buffer[4096];
    std::size_t got = 0;
    // fread returns 0 both at the end and on an error; ferror below tells them apart.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int readError = errno;
    std::fclose(file);
    if (failed) {
        error = path + ": cannot be read: " + std::strerror(readError != 0 ? readError : EIO);
        return ReadResult::Failed;
    }
    return ReadResult::Read;
}

// There, whatever it is: a file, a folder, one this user may not read.
bool Exists(const std::string &path) {
#ifdef _WIN32
    return GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
#endif
}

} // namespace

// Stops at the first fault. Values go into a local config that is dropped on a refusal, so a
// caller gets either the whole file or none of it. Tables and keys that are absent keep their
// defaults, and an empty text is a valid file.
StationLoad ParseStation(std::string_view text, const std::string &source) {
    toml::parse_result parsed = toml::parse(text, std::string_view(source));
    if (!parsed) {
        const toml::parse_error &error = parsed.error();
        return Refused(Where(source, error.source()) + ": not TOML: " + std::string(error.description()));
    }
    StationConfig config;
    for (auto &&[tableKey, tableNode] : parsed.table()) {
        const std::string tableName(tableKey.str());
        const auto table = std::find_if(Tables().begin(), Tables().end(),
                                        [&](const Table &known) { return known.name == tableName; });
        // A key written above the first table header also arrives here, hence the choice between
        // "table" and "key" in the message.
        if (table == Tables().end()) {
            std::string known;
            for (const Table &each : Tables())
                known += (known.empty() ? "" : ", ") + ("[" + std::string(each.name) + "]");
            return Refused(Refusal(source, tableKey, tableNode, tableName,
                                   "unknown " + std::string(tableNode.is_table() ? "table" : "key") +
                                       " (the file holds the tables " + known + ")"));
        }
        // Catches a known name used in another form: `line = "A"` is a string, and [[job]] an
        // array.
        if (!tableNode.is_table())
            return Refused(
                Refusal(source, tableKey, tableNode, tableName, "is a table, not " + TypeName(tableNode.type())));
        for (auto &&[key, node] : *tableNode.as_table()) {
            const std::string keyName(key.str());
            const std::string path = tableName + "." + keyName;
            const auto known = std::find_if(table->keys.begin(), table->keys.end(),
                                            [&](const Key &each) { return each.name == keyName; });
            if (known == table->keys.end()) {
                std::string names;
                for (const Key &each : table->keys)
                    names += (names.empty() ? "" : ", ") + std::string(each.name);
                return Refused(Refusal(source, key, node, path,
                                       "unknown key (the keys of [" + tableName + "] are " + names + ")"));
            }
            if (std::string error = known->take(node, config); !error.empty())
                return Refused(Refusal(source, key, node, path, error));
        }
    }
    config.source = source;
    StationLoad load;
    load.config = std::move(config);
    return load;
}

// Picks one file and never merges two: the system's, else the explicit one, else the user's, else
// the defaults.
StationLoad LoadStationFrom(const std::string &systemPath, const std::optional<std::string> &explicitPath,
                            const std::string &userPath) {
    std::string text;
    std::string error;
    StationLoad load;
    const ReadResult system = ReadWholeFile(systemPath, text, error);
    if (system == ReadResult::Failed)
        return Refused(error); // the station's policy is there: never run without it
    // Once the system file has been read its outcome stands: if it does not parse, the load is
    // refused and no other file is tried. The notices are added in either case.
    if (system == ReadResult::Read) {
        load = ParseStation(text, systemPath);
        if (explicitPath)
            load.notices.push_back("the station file " + systemPath + " is the station's policy: --station-config " +
                                   *explicitPath + " is not read");
        if (!userPath.empty() && Exists(userPath))
            load.notices.push_back("the station file " + systemPath + " is the station's policy: " + userPath +
                                   " is not read");
    } else if (explicitPath) {
        const ReadResult given = ReadWholeFile(*explicitPath, text, error);
        // A path that was asked for must exist, while a missing user file below just means the
        // defaults.
        if (given == ReadResult::Missing)
            return Refused(*explicitPath + ": no such file");
        if (given == ReadResult::Failed)
            return Refused(error);
        load = ParseStation(text, *explicitPath);
    } else if (!userPath.empty()) {
        const ReadResult user = ReadWholeFile(userPath, text, error);
        if (user == ReadResult::Failed)
            return Refused(error);
        if (user == ReadResult::Read)
            load = ParseStation(text, userPath);
        else
            load.config = StationConfig{};
    } else {
        load.config = StationConfig{};
    }
    // The file's own name cannot be blank (NotEmpty), so an empty one here means none was given.
    if (load.config && load.config->name.empty())
        load.config->name = HostName();
    return load;
}

StationLoad LoadStation(const std::optional<std::string> &explicitPath) {
    return LoadStationFrom(SystemStationPath(), explicitPath, UserStationPath());
}

// Gives the dotted paths that the refusals use, such as "record.path", in the order of Tables().
std::vector<std::string> StationKeys() {
    std::vector<std::string> keys;
    for (const Table &table : Tables()) {
        for (const Key &key : table.keys)
            keys.push_back(std::string(table.name) + "." + std::string(key.name));
    }
    return keys;
}

} // namespace kestrel::station
