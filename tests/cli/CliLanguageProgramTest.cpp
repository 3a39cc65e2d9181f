// The real kestrel-cli in each language, on the simulated production line: the locale
// variables and --lang choose English or the window's own texts, a whole update reads in the
// chosen language in text and JSON, and the JSON's fields and reason codes are the same in both.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "ProgramRun.h"
#include "kestrel/base/Utf.h"

namespace kestrel::cli::test {
namespace {

namespace fs = std::filesystem;

#if defined(KESTREL_SIM_COMM_DIR)

bool HasChinese(const std::string &text) {
    for (char16_t unit : Utf16FromUtf8(text))
        if ((unit >= 0x2E80 && unit <= 0x9FFF) || (unit >= 0xFF00 && unit <= 0xFFEF))
            return true;
    return false;
}

// The simulated line's variables and the locale variables of `locale` (none of the caller's).
std::vector<std::string> LineEnvironment(const std::string &profile, std::vector<std::string> locale,
                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> add = {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR,
                                    "KESTREL_SIM_PROFILE=" + profile};
    add.insert(add.end(), locale.begin(), locale.end());
    add.insert(add.end(), extra.begin(), extra.end());
    return EnvironmentWith(
        add, {"LD_LIBRARY_PATH", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
              "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"});
}

TEST(CliLanguage, TheLocaleVariablesAndLangChooseTheTextsOfAWholeUpdate) {
    const struct {
        std::vector<std::string> locale;
        std::vector<std::string> arguments;
        bool english;
    } cases[] = {
        {{"LANG=en_US.UTF-8"}, {}, true},
        {{"LANGUAGE=fr:en", "LANG=de_DE.UTF-8"}, {}, true},
        {{"LC_MESSAGES=en_GB.UTF-8", "LANG=zh_CN.UTF-8"}, {}, true},
        {{"LANG=zh_CN.UTF-8"}, {}, false},
        {{"LANG=C.UTF-8"}, {}, false},
        {{"LC_ALL=C.UTF-8", "LANG=en_US.UTF-8"}, {}, false},
        {{}, {}, false},
        {{"LANG=zh_CN.UTF-8"}, {"--lang", "en"}, true},
        {{"LANG=en_US.UTF-8"}, {"--lang", "zh"}, false},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const std::string &v : c.locale)
            name += v + " ";
        for (const std::string &a : c.arguments)
            name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--devices", "1"});
        const ProgramResult r = RunProgram(KESTREL_CLI_PROGRAM, arguments,
                                           LineEnvironment("instant", c.locale, {"KESTREL_SIM_SCENARIO=blank"}));
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_NE(r.out.find("count: 1\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("ended (devices): 1 counted\n")) << r.out;
        if (c.english) {
            EXPECT_NE(r.out.find("Devices updated: 1\n"), std::string::npos) << r.out;
            EXPECT_NE(
                r.out.find("Follow these steps:\n1. Hold the trigger\n2. Connect to the PC\n\nWaiting for a device..."),
                std::string::npos)
                << r.out;
            EXPECT_FALSE(HasChinese(r.out)) << r.out;
        } else {
            EXPECT_NE(r.out.find("共更新1个设备\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("请按以下步骤操作:\n1. 按住开关\n2. 连接到电脑\n\n等待设备连接..."), std::string::npos)
                << r.out;
        }
    }
}

TEST(CliLanguage, AWholeUpdateInJsonIsEnglishWithItsProgressAndCount) {
    // At USB speed every step of the session is shown.
    const ProgramResult r = RunProgram(KESTREL_CLI_PROGRAM, {"--json", "--devices", "1", "--lang", "en"},
                                       LineEnvironment("usb-fs", {"LANG=zh_CN.UTF-8"}, {"KESTREL_SIM_SCENARIO=blank"}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(HasChinese(r.out)) << r.out;
    int progress = 0, last = -1;
    for (const std::string &line : r.lines()) {
        if (line.empty())
            continue;
        EXPECT_TRUE(line.starts_with("{\"event\":\"")) << line;
        constexpr std::string_view kProgress = "{\"event\":\"progress\",\"percent\":";
        if (line.starts_with(kProgress)) {
            const int percent = std::stoi(line.substr(kProgress.size()));
            EXPECT_GT(percent, last) << line;
            last = percent;
            ++progress;
        }
    }
    EXPECT_GE(progress, 10) << "the English progress line is read as progress: " << r.out;
    EXPECT_NE(r.out.find("{\"event\":\"log\",\"text\":\"Device found\\r\\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Current version: MVAN\\r\\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"event\":\"log\",\"text\":\"Devices updated: 1\\r\\n\"}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"result\":\"updated\""), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("{\"event\":\"end\",\"count\":1,\"reason\":\"devices\"}\n")) << r.out;
}

// The device events of one scanner of each kind of the mixed line in both languages:
// everything but the texts (and the clock) is the same, reason codes included.
TEST(CliLanguage, DeviceEventsKeepTheirFieldsAndReasonsInEnglish) {
    auto events = [](const std::string &lang) {
        const ProgramResult r = RunProgram(
            KESTREL_CLI_PROGRAM, {"--json", "--devices", "3", "--lang", lang},
            LineEnvironment("instant", {}, {"KESTREL_SIM_SCENARIO=mixed", "KESTREL_SIM_DEVICES=4"}));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;                      // the fourth scanner is the third one counted
        std::vector<std::pair<std::string, std::string>> found; // without texts, the texts
        for (std::string line : r.lines()) {
            if (!line.starts_with("{\"event\":\"device\""))
                continue;
            const std::size_t texts = line.find(",\"texts\":");
            std::string rest = line.substr(0, texts);
            for (const char *clock : {"\"time\":\"", "\"duration_ms\":"}) {
                const std::size_t at = rest.find(clock);
                if (at != std::string::npos)
                    rest.erase(at, rest.find(',', at) - at);
            }
            found.emplace_back(rest, line.substr(texts));
        }
        return found;
    };
    const auto own = events("zh");
    const auto english = events("en");
    ASSERT_EQ(own.size(), 4u);
    ASSERT_EQ(english.size(), own.size());
    std::map<std::string, int> reasons;
    for (std::size_t i = 0; i < own.size(); ++i) {
        SCOPED_TRACE(own[i].first);
        EXPECT_EQ(english[i].first, own[i].first);
        EXPECT_TRUE(HasChinese(own[i].second)) << own[i].second;
        EXPECT_FALSE(HasChinese(english[i].second)) << english[i].second;
        const std::size_t at = own[i].first.find("\"reason\":");
        reasons[own[i].first.substr(at, own[i].first.find(',', at) - at)]++;
    }
    // Fresh, up to date, wrong model, old bootloader: the shipped model's locked force-upgrade
    // box updates all but the wrong model, whose reason is the same in both languages.
    EXPECT_EQ(reasons["\"reason\":\"wrong-model\""], 1);
    EXPECT_EQ(reasons["\"reason\":null"], 3);
}

#endif // KESTREL_SIM_COMM_DIR

} // namespace
} // namespace kestrel::cli::test
