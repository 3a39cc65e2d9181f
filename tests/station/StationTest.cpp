// The station file: each kind of bad file refused whole with its file, line and key; every key
// read; the system's file over the others; the shipped example valid and complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kestrel/station/Station.h"

namespace kestrel::station {
namespace {

namespace fs = std::filesystem;

TEST(StationFile, EachKindOfBadFileIsRefusedWholeNamingFileLineAndKey) {
    struct Case {
        const char *what;
        const char *text;
        unsigned line;
        const char *key; // empty: a syntax error names no key
        const char *says;
    };
    const Case cases[] = {
        {"syntax error", "[station]\nname = \"a\"\nline = \n", 3, "", "not TOML"},
        {"key given twice", "[job]\nverify = true\nverify = false\n", 3, "", "not TOML"},
        {"not UTF-8", "[station]\nname = \"\xff\"\n", 2, "", "not TOML"},
        {"unknown table", "[station]\nname = \"a\"\n[stations]\nname = \"b\"\n", 3, "stations", "unknown table"},
        {"unknown key at the top", "\n\nverify = true\n", 3, "verify", "unknown key"},
        {"unknown key in a table", "[job]\nverfy = true\n", 2, "job.verfy", "the keys of [job] are verify"},
        {"unknown dotted key", "station.nmae = \"x\"\n", 1, "station.nmae", "unknown key"},
        {"table given as a value", "station = \"x\"\n", 1, "station", "is a table, not a string"},
        {"array of tables", "[[job]]\nverify = true\n", 1, "job", "is a table, not an array"},
        {"bool as a string", "[record]\nenabled = \"yes\"\n", 2, "record.enabled", "takes true or false"},
        {"string as a number", "[station]\nname = 7\n", 2, "station.name", "takes a string, not an integer"},
        {"empty name", "[station]\n\nname = \"  \"\n", 3, "station.name", "is empty"},
        {"NUL in a string", "[station]\nline = \"a\\u0000b\"\n", 2, "station.line", "NUL"},
        {"relative record path", "[record]\npath = \"records.sqlite\"\n", 2, "record.path", "not an absolute path"},
        {"empty line store", "[line]\nstore = \"\"\n", 2, "line.store", "is empty"},
        {"a password keyword", "[line]\nstore = \"host=db dbname=line password = s3cret\"\n", 2, "line.store",
         "holds a password"},
        {"a URI's password", "[line]\nstore = \"postgresql://st3:s3cret@db.example/line\"\n", 2, "line.store",
         "holds a password"},
        {"a URI's password parameter", "[line]\nstore = \"postgresql://db/line?PassWord=s3cret\"\n", 2, "line.store",
         "holds a password"},
        {"unknown sslmode", "[line]\nstore = \"service=line\"\nsslmode = \"verify_full\"\n", 3, "line.sslmode",
         "'verify_full' is not one of disable allow prefer require verify-ca verify-full"},
        // A good key before the bad one is not taken either.
        {"good then bad", "[job]\nverify = true\n[station]\nname = \"\"\n", 4, "station.name", "is empty"},
    };
    const std::string source = "/etc/kestrel/station.toml";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const StationLoad load = ParseStation(c.text, source);
        EXPECT_FALSE(load.config.has_value());
        const std::string where = source + ":" + std::to_string(c.line) + ": ";
        EXPECT_TRUE(load.error.starts_with(where)) << load.error;
        if (c.key[0] != '\0') {
            EXPECT_TRUE(load.error.starts_with(where + c.key + ": ")) << load.error;
        }
        EXPECT_NE(load.error.find(c.says), std::string::npos) << load.error;
    }
}

// An absolute path on this system, as a TOML literal string takes it.
#ifdef _WIN32
const std::string kRecordPath = "C:\\Kestrel\\records.jsonl";
#else
const std::string kRecordPath = "/srv/kestrel/records.sqlite";
#endif

TEST(StationFile, EveryKeyIsReadAndAnEmptyFileKeepsTheDefaults) {
    const StationLoad full = ParseStation(
        "# a station of line 4\n"
        "[station]\nname = \"bench-7\"\nline = \"L4\"\n"
        "[record]\nenabled = false\npath = '" +
            kRecordPath +
            "'\n"
            "[job]\nverify = true\n"
            "[line]\nstore = \"service=kestrel-line\"\nsslmode = \"verify-ca\"\n",
        "given.toml");
    ASSERT_TRUE(full.config) << full.error;
    EXPECT_EQ(full.config->name, "bench-7");
    EXPECT_EQ(full.config->line, "L4");
    EXPECT_FALSE(full.config->record);
    EXPECT_EQ(full.config->recordPath, kRecordPath);
    EXPECT_TRUE(full.config->verify);
    EXPECT_EQ(full.config->lineStore, "service=kestrel-line");
    EXPECT_EQ(full.config->lineSslMode, "verify-ca");
    EXPECT_EQ(full.config->source, "given.toml");
    EXPECT_TRUE(full.notices.empty());

    const StationLoad empty = ParseStation("", "empty.toml");
    ASSERT_TRUE(empty.config) << empty.error;
    EXPECT_EQ(empty.config->name, ""); // the loaders put the host name there
    EXPECT_EQ(empty.config->line, "");
    EXPECT_TRUE(empty.config->record);
    EXPECT_FALSE(empty.config->recordPath);
    EXPECT_FALSE(empty.config->verify);
    EXPECT_FALSE(empty.config->lineStore);
    EXPECT_FALSE(empty.config->lineSslMode);
    EXPECT_EQ(empty.config->source, "empty.toml");
}

std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example the packages ship: valid as it is (all of it commented out), and with every key
// of the reader once its comment signs are taken away, set to its default.
TEST(StationFile, TheShippedExampleNamesEveryKeyWithItsDefault) {
    const std::string example = ReadAll(KESTREL_STATION_EXAMPLE);
    ASSERT_FALSE(example.empty());
    const StationLoad asShipped = ParseStation(example, "station.toml.example");
    ASSERT_TRUE(asShipped.config) << asShipped.error;
    EXPECT_EQ(asShipped.config->verify, false);

    // "#[table]" and "#key = value" lines uncommented; prose stays a comment ("# text").
    std::istringstream lines(example);
    std::string uncommented;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#[") || (line.starts_with('#') && line.size() > 1 && line[1] != ' '))
            line = line.substr(1);
        uncommented += line + "\n";
    }
    const StationLoad set = ParseStation(uncommented, "uncommented");
    ASSERT_TRUE(set.config) << set.error << "\n" << uncommented;
    for (const std::string &key : StationKeys()) {
        const std::string table = key.substr(0, key.find('.'));
        const std::string name = key.substr(key.find('.') + 1);
        const std::size_t header = uncommented.find("\n[" + table + "]\n");
        ASSERT_NE(header, std::string::npos) << key;
        const std::size_t next = uncommented.find("\n[", header + 1);
        EXPECT_NE(uncommented.substr(header, next - header).find("\n" + name + " = "), std::string::npos) << key;
    }
    EXPECT_TRUE(set.config->record);
    EXPECT_FALSE(set.config->verify);
    EXPECT_EQ(set.config->line, "");
    EXPECT_EQ(set.config->lineSslMode, "verify-full");
}

// Three places in a folder of the test's own: the system's, the one given, the user's.
class StationPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kestrel-station-" + std::to_string(std::random_device()()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const char *name, const std::string &text) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::string path(const char *name) const { return (folder_ / name).string(); }

    fs::path folder_;
};

TEST_F(StationPolicy, TheSystemFileWinsOverTheGivenAndTheUsersWithANoticeForEach) {
    const std::string system = write("system.toml", "[station]\nname = \"policy\"\n");
    const std::string given = write("given.toml", "[station]\nname = \"given\"\n");
    const std::string user = write("user.toml", "[station]\nname = \"user\"\n");
    const StationLoad load = LoadStationFrom(system, given, user);
    ASSERT_TRUE(load.config) << load.error;
    EXPECT_EQ(load.config->name, "policy");
    EXPECT_EQ(load.config->source, system);
    ASSERT_EQ(load.notices.size(), 2u);
    EXPECT_NE(load.notices[0].find("--station-config " + given + " is not read"), std::string::npos) << load.notices[0];
    EXPECT_NE(load.notices[1].find(user + " is not read"), std::string::npos) << load.notices[1];
    EXPECT_NE(load.notices[1].find(system), std::string::npos) << load.notices[1];

    // Without a user's file or a given one, nothing is said.
    EXPECT_TRUE(LoadStationFrom(system, std::nullopt, path("none.toml")).notices.empty());
}

TEST_F(StationPolicy, WithoutTheSystemFileTheGivenOneThenTheUsersIsRead) {
    const std::string given = write("given.toml", "[job]\nverify = true\n");
    const std::string badUser = write("user.toml", "verify = true\n");
    const StationLoad fromGiven = LoadStationFrom(path("absent.toml"), given, badUser);
    ASSERT_TRUE(fromGiven.config) << fromGiven.error; // the user's bad file is not read at all
    EXPECT_TRUE(fromGiven.config->verify);
    EXPECT_EQ(fromGiven.config->source, given);
    EXPECT_EQ(fromGiven.config->name, HostName()); // a file without a name: the host's
    EXPECT_TRUE(fromGiven.notices.empty());

    const std::string user = write("good-user.toml", "[station]\nline = \"L2\"\n");
    const StationLoad fromUser = LoadStationFrom(path("absent.toml"), std::nullopt, user);
    ASSERT_TRUE(fromUser.config) << fromUser.error;
    EXPECT_EQ(fromUser.config->line, "L2");
    EXPECT_EQ(fromUser.config->source, user);

    const StationLoad none = LoadStationFrom(path("absent.toml"), std::nullopt, path("no-user.toml"));
    ASSERT_TRUE(none.config) << none.error;
    EXPECT_FALSE(none.config->source);
    EXPECT_EQ(none.config->name, HostName());
    EXPECT_FALSE(HostName().empty());
    EXPECT_TRUE(none.config->record);
    EXPECT_FALSE(none.config->verify);
}

TEST_F(StationPolicy, ABadOrUnreadableFileIsRefusedAndNeverPassedOver) {
    const std::string good = write("good.toml", "[station]\nname = \"good\"\n");
    const std::string bad = write("bad.toml", "[station]\nname = \"\"\n");
    fs::create_directories(folder_ / "folder.toml");
    struct Case {
        const char *what;
        std::string system;
        std::optional<std::string> given;
        std::string user;
        std::string says;
    };
    const Case cases[] = {
        {"a bad system file, with good others", bad, good, good, bad + ":2: station.name: is empty"},
        {"a system file that is a folder", path("folder.toml"), good, good, path("folder.toml") + ": cannot be read"},
        {"a given file that is missing", path("absent.toml"), path("missing.toml"), good,
         path("missing.toml") + ": no such file"},
        {"a bad given file, with a good user's", path("absent.toml"), bad, good, bad + ":2:"},
        {"a bad user's file", path("absent.toml"), std::nullopt, bad, bad + ":2:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const StationLoad load = LoadStationFrom(c.system, c.given, c.user);
        EXPECT_FALSE(load.config.has_value());
        EXPECT_TRUE(load.error.starts_with(c.says)) << load.error;
    }
}

// A target that names a user, a host or a service but no secret is taken as written.
TEST(StationFile, ALineStoreWithoutAPasswordIsTaken) {
    for (const char *target : {"service=kestrel-line", "host=/run/postgresql dbname=line user=st3",
                               "postgresql://st3@db.example:5432/line?sslmode=verify-full",
                               "postgresql:///line?host=/run/postgresql", "host=passwords.example dbname=line"}) {
        SCOPED_TRACE(target);
        const StationLoad load = ParseStation(std::string("[line]\nstore = \"") + target + "\"\n", "station.toml");
        ASSERT_TRUE(load.config.has_value()) << load.error;
        EXPECT_EQ(load.config->lineStore, target);
    }
}

} // namespace
} // namespace kestrel::station
