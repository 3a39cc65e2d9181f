// The station file: a small TOML file that holds a station's settings (its name and line,
// whether and where it records, the read-back, the line's store). The system's file is the
// station's policy and wins over every other; a file that cannot be read whole is refused
// whole, so a station never runs on half of its policy. Every key and its default is in
// station.toml(5) and station/station.toml.example.
//
//   [station]  name = "..."      default: the host name; not empty
//              line = "..."      default: ""
//   [record]   enabled = true    default: true
//              path = "..."      default: none (the front end's own place); an absolute path
//   [job]      verify = false    default: false
//   [line]     store = "..."     default: none; a libpq connection string or service name
//              sslmode = "..."   default: none (its user applies verify-full); one of libpq's
//
// Pure functions and plain values: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::station {

struct StationConfig {
    std::string name;                       // [station] name; default: the host name
    std::string line;                       // [station] line; default: ""
    bool record = true;                     // [record] enabled
    std::optional<std::string> recordPath;  // [record] path: the SQLite store on Linux,
                                            // the JSON Lines file on Windows; none: the default
    bool verify = false;                    // [job] verify
    std::optional<std::string> lineStore;   // [line] store: a libpq connection string or service name
    std::optional<std::string> lineSslMode; // [line] sslmode (default verify-full is applied by its user)
    std::optional<std::string> source;      // the file the values came from; none without a file
};

struct StationLoad {
    std::optional<StationConfig> config; // none: refused; `error` names file, line and key
    std::string error;
    std::vector<std::string> notices; // e.g. the user's file ignored for the system's
};

// The system file (/etc/kestrel/station.toml; %PROGRAMDATA%\Kestrel\station.toml) wins
// over everything; without it `explicitPath` (kestrel-cli --station-config), then
// $XDG_CONFIG_HOME/kestrel/station.toml (~/.config/...; on Windows %APPDATA%\Kestrel\station.toml).
// A file that is absent is passed over, but `explicitPath`, which must exist; a file that is
// there and cannot be read (a folder, no permission) is refused like a bad one. Without any
// file the defaults hold and `source` is none.
StationLoad LoadStation(const std::optional<std::string> &explicitPath);
// The same over given paths, for tests.
StationLoad LoadStationFrom(const std::string &systemPath, const std::optional<std::string> &explicitPath,
                            const std::string &userPath);
// Reads one file's text; `source` names it in the error ("<source>:<line>: <key>: <what is
// wrong>"). A name the text does not set stays empty: the loaders fill in the host name.
StationLoad ParseStation(std::string_view text, const std::string &source); // pure

// Every key the reader takes, as "table.key" (station.name, ...), in the order above.
std::vector<std::string> StationKeys();
// The paths LoadStation reads, in their order of precedence; the user's is empty when the
// environment names no home folder.
std::string SystemStationPath();
std::string UserStationPath();
// The host's name: the default station name.
std::string HostName();

} // namespace kestrel::station
