// Command-line parsing and the three output forms, without a hub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrel/cli/EventPrinter.h"
#include "kestrel/cli/Options.h"
#include "kestrel/link/Session.h"

namespace kestrel::cli {
namespace {

// Takes a list by value so that the tests can pass braces directly, which is shorter than building
// a vector each time.
ParseResult Parse(std::vector<std::string_view> arguments) { return ParseCommandLine(arguments); }

// Mixes the two ways to give a value, as the next argument and after an equals sign, in one
// command line, so neither may swallow or skip a neighbouring option.
TEST(CliOptions, TakesEveryPanelValueInBothSpellings) {
    const ParseResult parsed = Parse({"--model",
                                      "3",
                                      "--beep-hz=3000",
                                      "--beep-ms",
                                      "250",
                                      "--date",
                                      "2017 1123",
                                      "--interface=USB键盘",
                                      "--baud",
                                      "115200",
                                      "--language",
                                      "3",
                                      "--version-text",
                                      "V é",
                                      "--channel=42",
                                      "--long-press",
                                      "--no-force-upgrade",
                                      "--config-only",
                                      "--no-use-defaults",
                                      "--devices",
                                      "2",
                                      "--timeout",
                                      "1.5",
                                      "--json"});
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const Options &o = parsed.options;
    EXPECT_EQ(o.model, 3);
    EXPECT_EQ(o.beepHz, "3000");
    EXPECT_EQ(o.beepMs, "250");
    // Kept as typed, with the space. Parsing does not judge the panel's texts, and the same holds
    // for the interface and version texts.
    EXPECT_EQ(o.date, "2017 1123");
    EXPECT_EQ(o.interfaceEntry, "USB键盘");
    EXPECT_EQ(o.baud, "115200");
    EXPECT_EQ(o.language, "3");
    EXPECT_EQ(o.versionText, "V é");
    EXPECT_EQ(o.channel, "42");
    EXPECT_EQ(o.longPress, true);
    // The --no- form sets the value to false, which is different from leaving the option out.
    EXPECT_EQ(o.forceUpgrade, false);
    EXPECT_EQ(o.configOnly, true);
    EXPECT_EQ(o.useDefaults, false);
    EXPECT_EQ(o.devices, 2u);
    EXPECT_DOUBLE_EQ(*o.timeoutSeconds, 1.5);
    EXPECT_TRUE(o.json);
}

// An option left out must be told apart from one given with an empty or zero value, so presence is
// tested here and not content.
TEST(CliOptions, UnsetValuesStayUnset) {
    const ParseResult parsed = Parse({});
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed.options.model || parsed.options.beepHz || parsed.options.useDefaults ||
                 parsed.options.devices || parsed.options.timeoutSeconds);
    // The forward wait is the exception, with a default of 5 seconds. Zero is a valid wait, while
    // --timeout refuses zero.
    EXPECT_DOUBLE_EQ(parsed.options.forwardWaitSeconds, 5);
    EXPECT_DOUBLE_EQ(Parse({"--forward-wait", "0"}).options.forwardWaitSeconds, 0);
    // An empty value is the operator's empty box: the settings check answers it.
    EXPECT_EQ(Parse({"--beep-hz="}).options.beepHz, "");
}

TEST(CliOptions, RefusesMalformedCommandLinesNamingTheOption) {
    // Covers an unknown option, a word without dashes, a missing value, values of the wrong form
    // or range, and a value given to a switch. 99999999999 is more than 32 bits hold, and 1e3 is
    // refused although common number parsers accept it.
    const struct {
        std::vector<std::string_view> arguments;
        std::string named;
    } cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"model"}, "model"},
        {{"--model"}, "--model"},
        {{"--model", "-1"}, "--model"},
        {{"--model", "x"}, "--model"},
        {{"--beep-hz", "12a"}, "--beep-hz"},
        {{"--beep-ms", "-5"}, "--beep-ms"},
        {{"--devices", "0"}, "--devices"},
        {{"--devices", "99999999999"}, "--devices"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--timeout", "-1"}, "--timeout"},
        {{"--timeout", "1e3"}, "--timeout"},
        {{"--forward-wait", "-1"}, "--forward-wait"},
        {{"--forward-wait", "."}, "--forward-wait"},
        {{"--json=yes"}, "--json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        const ParseResult parsed = Parse(c.arguments);
        EXPECT_FALSE(parsed.ok());
        // The message must contain the option's name, so that the operator can tell which of
        // several arguments was wrong.
        EXPECT_NE(parsed.error.find(c.named), std::string::npos) << parsed.error;
    }
}

TEST(CliOptions, AChannelIsDigitsOnly) {
    // The C library's number parsing would take "+5" and " 7" and stop quietly after the 4 in
    // "4x", so the check has to look at each character.
    for (const std::string_view value : {"-1", "ab", "4x", "+5", " 7"}) {
        SCOPED_TRACE(value);
        const ParseResult parsed = Parse({"--channel", value});
        EXPECT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error.find("--channel takes digits only"), std::string::npos) << parsed.error;
    }
    // The text is stored and not a number, so the leading zero survives.
    EXPECT_EQ(Parse({"--channel", "07"}).options.channel, "07");
}

TEST(CliOptions, HelpListsDefaultsAndEveryExitCode) {
    // Defaults are handed in as pairs of option name and text; the value must turn up in the help
    // beside its option.
    const std::string help = UsageText({{"beep-hz", "2048"}});
    EXPECT_NE(help.find("--beep-hz"), std::string::npos);
    EXPECT_NE(help.find("2048"), std::string::npos);
    // The blanks on both sides tie each digit to the column of codes. A bare "1" would be found in
    // almost any help text.
    for (const char *code : {"  0  ", "  1  ", "  2  ", "  3  \"未发现comm.dll\"", "  4  \"本程序已损坏!\""})
        EXPECT_NE(help.find(code), std::string::npos) << code;
}

TEST(CliOutput, RecognisesOnlyThePollersProgressLine) {
    const struct {
        std::u16string text;
        // Empty means that the text is no progress line and has to be shown as ordinary text. The
        // rows without a value each break one rule: above 100, no digits, no percent sign,
        // something after it, a letter among the digits, or other words.
        std::optional<unsigned> percent;
    } cases[] = {
        {u"当前进度 0%", 0u},     {u"当前进度 57%", 57u}, {u"当前进度 100%", 100u},
        {u"当前进度 101%", {}},   {u"当前进度 %", {}},    {u"当前进度 5", {}},
        {u"当前进度 5%\r\n", {}}, {u"当前进度 1a%", {}},  {u"发现设备\r\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Utf8FromUtf16(c.text));
        EXPECT_EQ(ProgressPercent(c.text), c.percent);
    }
}

TEST(CliOutput, ShowsWhatIsNewInTheMessageView) {
    const std::u16string full500 = std::u16string(490, u'x') + u"line 1\r\n12";
    const std::u16string trimmed = full500.substr(4) + u"34\r\n"; // 500 units again: 4 cut, 4 added
    ASSERT_EQ(full500.size(), 500u);
    ASSERT_EQ(trimmed.size(), 500u);
    const struct {
        // Text that continues the previous one gives only the addition, and the same text gives
        // nothing. After a cut at the front, the end of the old text is matched with the start of
        // the new: 496 units agree here, leaving "34" and its line end. Without such an overlap,
        // the whole new text is shown. In the fifth row the new text's first word occurs inside
        // the old one but not at its end, so it does not count as overlap.
        std::u16string previous, current, shown;
    } cases[] = {
        {u"", u"发现设备\r\n", u"发现设备\r\n"},
        {u"发现设备\r\n", u"发现设备\r\n当前版本是: MVAN\r\n", u"当前版本是: MVAN\r\n"},
        {u"发现设备\r\n", u"发现设备\r\n", u""},
        {u"当前进度 99%", u"共更新1个设备\r\n", u"共更新1个设备\r\n"},
        {u"发现设备\r\n当前版本", u"设备无应答", u"设备无应答"},
        {u"anything", u"", u""},
        {full500, trimmed, u"34\r\n"},
    };
    for (const auto &c : cases) {
        // Only the first 40 units, so the rows of 500 do not flood a failure's output.
        SCOPED_TRACE(Utf8FromUtf16(c.current.substr(0, 40)));
        EXPECT_EQ(NewlyShown(c.previous, c.current), c.shown);
    }
}

TEST(CliOutput, EscapesJsonStrings) {
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Line ends and tabs get their short escapes and other control characters the four-digit form,
    // while characters outside ASCII pass through as UTF-8.
    EXPECT_EQ(JsonString("共\r\n\t\x01"), "\"共\\r\\n\\t\\u0001\"");
}

// Keeps each write as a separate piece, so a test can see how the output was divided as well as
// what it says.
struct Captured {
    std::vector<std::string> pieces;
    std::string all() const {
        std::string text;
        for (const std::string &piece : pieces)
            text += piece;
        return text;
    }
};

// The calls for one updated device, in order. viewText receives the complete text of the view each
// time, so the second call repeats the first line and the printer has to find what is new.
void PlayOneDevice(EventPrinter &printer) {
    printer.viewText(u"发现设备\r\n");
    printer.viewText(u"发现设备\r\n当前版本是: MVAN\r\n");
    printer.viewText(u"当前进度 0%");
    printer.viewText(u"当前进度 50%");
    printer.viewText(u"当前进度 100%");
    printer.count(1);
    printer.viewText(u"共更新1个设备\r\n");
    printer.end(1, "devices");
}

// The read-back's line of --verify is its own event, and the write's line is not taken for it.
TEST(CliOutput, TheReadBacksProgressLineIsAnEventOfItsOwn) {
    EXPECT_EQ(VerifyPercent(u"校验进度 42%"), 42u);
    // The two progress lines differ only in their first word, so each recogniser must refuse the
    // other's line, or a read-back would be reported as a second write.
    EXPECT_EQ(VerifyPercent(u"当前进度 42%"), std::nullopt);
    EXPECT_EQ(ProgressPercent(u"校验进度 42%"), std::nullopt);
    EXPECT_EQ(VerifyPercent(u"校验进度 101%"), std::nullopt);
    Captured out;
    // The piece is copied into a string, since the view is only relied on during the call. The
    // capture is by reference, so out has to be declared before the printer that writes to it.
    EventPrinter printer(OutputStyle::Json, [&](std::string_view piece) { out.pieces.emplace_back(piece); });
    printer.viewText(u"当前进度 100%");
    printer.viewText(u"校验进度 0%");
    printer.viewText(u"校验进度 100%");
    const std::vector<std::string> expected = {
        "{\"event\":\"progress\",\"percent\":100}\n",
        "{\"event\":\"verify_progress\",\"percent\":0}\n",
        "{\"event\":\"verify_progress\",\"percent\":100}\n",
    };
    EXPECT_EQ(out.pieces, expected);
    Captured bar;
    EventPrinter terminal(OutputStyle::Bar, [&](std::string_view piece) { bar.pieces.emplace_back(piece); });
    terminal.viewText(u"当前进度 100%");
    terminal.viewText(u"校验进度 0%");
    // The write's bar is closed: the read-back's starts on a line of its own.
    ASSERT_EQ(bar.pieces.size(), 2u);
    // The line feed ends the finished bar and the carriage return begins the next redraw; without
    // the first, the new bar would overwrite the old one.
    EXPECT_TRUE(bar.pieces[1].starts_with("\n\r")) << bar.pieces[1];
}

TEST(CliOutput, JsonFormIsOneObjectPerEvent) {
    Captured out;
    EventPrinter printer(OutputStyle::Json, [&](std::string_view piece) { out.pieces.emplace_back(piece); });
    PlayOneDevice(printer);
    const std::vector<std::string> expected = {
        "{\"event\":\"log\",\"text\":\"发现设备\\r\\n\"}\n",
        "{\"event\":\"log\",\"text\":\"当前版本是: MVAN\\r\\n\"}\n",
        "{\"event\":\"progress\",\"percent\":0}\n",
        "{\"event\":\"progress\",\"percent\":50}\n",
        "{\"event\":\"progress\",\"percent\":100}\n",
        "{\"event\":\"count\",\"value\":1}\n",
        "{\"event\":\"log\",\"text\":\"共更新1个设备\\r\\n\"}\n",
        "{\"event\":\"end\",\"count\":1,\"reason\":\"devices\"}\n",
    };
    // Comparing the pieces and not the joined text shows that each event is one write with its
    // line end included, so a reader never gets half an object from one call.
    EXPECT_EQ(out.pieces, expected);
}

TEST(CliOutput, PlainFormIsLinesAndTheBarIsRedrawnInPlace) {
    Captured plain;
    EventPrinter lines(OutputStyle::Lines, [&](std::string_view piece) { plain.pieces.emplace_back(piece); });
    PlayOneDevice(lines);
    // The view's line ends, carriage return and line feed, come out as a single line feed, and
    // each progress value gets its own line.
    EXPECT_EQ(plain.all(),
              "发现设备\n当前版本是: MVAN\n当前进度 0%\n当前进度 50%\n当前进度 100%\ncount: 1\n"
              "共更新1个设备\nended (devices): 1 counted\n");

    Captured terminal;
    EventPrinter bar(OutputStyle::Bar, [&](std::string_view piece) { terminal.pieces.emplace_back(piece); });
    PlayOneDevice(bar);
    const std::string text = terminal.all();
    // Each redraw goes back to the first column and erases the line with the terminal sequence
    // before drawing, so nothing of a longer text stays behind.
    EXPECT_NE(text.find("当前版本是: MVAN\n\r\x1b[2K当前进度 0% [....."), std::string::npos) << text;
    // The bar has 30 cells: 50 percent fills 15 and leaves 15 dots.
    EXPECT_NE(text.find("\r\x1b[2K当前进度 50% [###############...............]"), std::string::npos) << text;
    // The bar's line is ended before anything else is printed.
    EXPECT_NE(text.find("[##############################]\ncount: 1\n"), std::string::npos) << text;
    // In this form a carriage return is only the start of a redraw, so none may be left over from
    // the line ends of the view's text.
    EXPECT_EQ(text.find("\r\n"), std::string::npos);
}

} // namespace
} // namespace kestrel::cli
