// The real kestrel-cli with the lab rows: its model list in both builds, and, with the lab
// rows in, whole updates on the simulated line (wired through the template path, wireless
// through the simulated receiver) checked against what the catalogue says the device holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "ProgramRun.h"
#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"

namespace kestrel::lab {
namespace {

namespace fs = std::filesystem;
using cli::test::EnvironmentWith;
using cli::test::ProgramResult;
using cli::test::RunProgram;

const std::string kProgram = KESTREL_CLI_PROGRAM;

// Tab-separated: row number, model name, link, image row and option mask. Both builds expect this
// same line first.
const char kShippedLine[] = "0\tMVAN\twired\t7\t0x000";

TEST(LabModelList, ListsEveryRowOfTheBuildsTable) {
    const ProgramResult r = RunProgram(kProgram, {"--list-models"}, EnvironmentWith({}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
#if defined(KESTREL_LAB_MODELS)
    // Row 0 as shipped, then one lab row per family the shipped row cannot reach.
    const std::vector<std::string> expected = {
        kShippedLine,
        "1\tLAB MVAN 全选项\twired\t7\t0xFFF",
        "2\tLAB MVA1 模板A\twired\t0\t0xFFF",
        "3\tLAB MVE1 模板C\twired\t8\t0xFFF",
        "4\tLAB MVAN 模板D\twired\t10\t0xFFF",
        "5\tLAB MVAK 模板E\twired\t11\t0xFFF",
        "6\tLAB HPD1 无线 模板F\twireless\t6\t0xFFF",
        "7\tLAB HPF1 无线 模板G\twireless\t13\t0xFFF",
        "8\tLAB GXN5 接收器 模板G\twireless\t14\t0xFFF",
        "9\tLAB GXN3 接收器 模板H\twireless\t12\t0xFFF",
    };
#else
    // Without the lab rows the list must hold the shipped row and nothing else, so a lab row that
    // slipped into this build fails the test.
    const std::vector<std::string> expected = {kShippedLine};
#endif
    EXPECT_EQ(r.lines(), expected) << r.out;
}

#if defined(KESTREL_LAB_MODELS) && defined(KESTREL_SIM_COMM_DIR)

// The simulated line as the program sees it: one scanner, then the report of what it holds.
struct SimLine {
    // Written by the simulated line during the run, so scanners() is to be called after RunProgram
    // has returned.
    fs::path report;
    std::vector<std::string> environment;

    explicit SimLine(const std::string &scenario) {
        // The counter separates the lines within one test process and the process id separates
        // processes running at once, so no run reads another's report.
        static int serial = 0;
        report = fs::temp_directory_path() /
                 ("kestrel-lab-line-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".txt");
        environment = EnvironmentWith(
            {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR, "KESTREL_SIM_PROFILE=instant",
             "KESTREL_SIM_SCENARIO=" + scenario, "KESTREL_SIM_DEVICES=1", "KESTREL_SIM_REPORT=" + report.string()},
            {"LD_LIBRARY_PATH", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
             "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT"});
    }
    ~SimLine() {
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, which matters
        // inside a destructor.
        fs::remove(report, ignored);
    }
    // The fields ("name=value") of each report line.
    std::vector<std::map<std::string, std::string>> scanners() const {
        // One entry per line of the report. If the file is missing nothing is read and the result
        // is empty, which the callers' size assertion catches.
        std::vector<std::map<std::string, std::string>> out;
        std::ifstream file(report);
        for (std::string line; std::getline(file, line);) {
            std::map<std::string, std::string> fields;
            std::istringstream words(line);
            for (std::string word; words >> word;)
                if (const auto equals = word.find('='); equals != std::string::npos)
                    fields[word.substr(0, equals)] = word.substr(equals + 1);
            out.push_back(fields);
        }
        return out;
    }
};

std::string CrcText(const ConfigPage &page) {
    char text[16];
    // Eight upper-case digits with leading zeros, since the result is compared as text with the
    // report's page-crc field.
    std::snprintf(text, sizeof text, "%08X", unsigned(ImageCrc(page.data(), page.size())));
    return text;
}

// The operator's values, as options and as what the settings capture passes to the setters.
const std::vector<std::string> kTemplateOptions = {
    "--no-use-defaults", "--beep-hz",      "3100",      "--beep-ms",   "70",     "--date",
    "20240229",          "--interface",    "USB转UART", "--baud",      "115200", "--language",
    "德国/德语",         "--version-text", "LAB V1.0",  "--long-press"};

// Must say the same as kTemplateOptions, in the setters' units: 70 ms is 7 tens, the date's digits
// are read as hexadecimal, and the interface, baud rate and language are the list indexes 3, 8 and
// 10. Change both together, or the expected page no longer matches the run.
void ApplyTemplateValues(ConfigPage &page, const SetterRow &row) {
    const std::string text = "LAB V1.0";
    // Each setter is tested before its call because a family's row may leave some of them empty.
    if (row.setBeep)
        row.setBeep(page, 3100, 7);
    if (row.setDate)
        row.setDate(page, 0x20240229);
    if (row.setInterface)
        row.setInterface(page, 3);
    if (row.setBaud)
        row.setBaud(page, 8);
    if (row.setLanguage)
        row.setLanguage(page, 10);
    if (row.setVersionText)
        row.setVersionText(page, reinterpret_cast<const std::uint8_t *>(text.data()), std::uint8_t(text.size()));
    if (row.setLongPress)
        row.setLongPress(page, 1);
}

TEST(LabOnTheLine, WiredRowsWriteTheirFamilysTemplatePageWithTheOperatorsValues) {
    // Row 0 is the shipped model with option mask 0; the lab rows, whose mask is 0xFFF, start at
    // 1.
    for (std::size_t model = 1; model < ModelTable().size(); ++model) {
        const ModelRecord &row = ModelTable()[model];
        if (row.linkMode != std::uint32_t(LinkMode::Wired))
            continue;
        SCOPED_TRACE(std::string(row.modelName));
        // A new line for each model, so every run starts from a blank scanner and writes its own
        // report.
        SimLine line("blank");
        std::vector<std::string> arguments = {"--model", std::to_string(model), "--devices", "1"};
        arguments.insert(arguments.end(), kTemplateOptions.begin(), kTemplateOptions.end());
        const ProgramResult r = RunProgram(kProgram, arguments, line.environment);
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("ended (devices): 1 counted\n")) << r.out;

        // The expected page is built in this process from the same image row and values. Comparing
        // its CRC with the one reported covers the whole page, including bytes no option sets.
        ConfigPageRequest request;
        request.imageIndex = row.imageIndex;
        request.linkMode = LinkMode::Wired;
        request.useDefaults = false;
        request.applySettings = ApplyTemplateValues;
        ConfigPage expected;
        buildConfigPage(request, expected);

        const auto scanners = line.scanners();
        ASSERT_EQ(scanners.size(), 1u);
        const auto &held = scanners[0];
        // at() throws when the report lacks a field, so a missing one fails the test instead of
        // reading as empty text.
        EXPECT_EQ(held.at("finished"), "yes");
        EXPECT_EQ(held.at("firmware"), std::to_string(row.imageIndex));
        EXPECT_EQ(held.at("page"), "other"); // not the image's own defaults page
        EXPECT_EQ(held.at("page-crc"), CrcText(expected));
    }
}

TEST(LabOnTheLine, EveryWirelessRowUpdatesAScannerThroughTheSimulatedReceiver) {
    int wirelessRows = 0;
    for (std::size_t model = 1; model < ModelTable().size(); ++model) {
        const ModelRecord &row = ModelTable()[model];
        if (row.linkMode != std::uint32_t(LinkMode::Wireless))
            continue;
        ++wirelessRows;
        SCOPED_TRACE(std::string(row.modelName));
        SimLine line("wireless");
        // No value options are given, so the page the scanner holds afterwards should be the
        // image's own defaults page.
        const ProgramResult r = RunProgram(
            kProgram, {"--model", std::to_string(model), "--devices", "1", "--channel", "7"}, line.environment);
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("ended (devices): 1 counted\n")) << r.out;

        const auto scanners = line.scanners();
        ASSERT_EQ(scanners.size(), 1u);
        EXPECT_EQ(scanners[0].at("finished"), "yes");
        // The line's report recognises the scanner families' images (page at 0x7C00); what a
        // receiver-family image leaves in the device is checked byte by byte in process.
        if (ImageTable()[row.imageIndex].configBase == 0x7C00) {
            const std::string imageRow = std::to_string(row.imageIndex);
            EXPECT_EQ(scanners[0].at("firmware"), imageRow);
            EXPECT_EQ(scanners[0].at("page"), "defaults:" + imageRow);
            EXPECT_EQ(scanners[0].at("verified"), "yes");
        }
    }
    // Guards against a loop that skipped its rows and so checked nothing: the lab table has four
    // wireless rows, 6 to 9.
    EXPECT_EQ(wirelessRows, 4);
}

#endif

} // namespace
} // namespace kestrel::lab
