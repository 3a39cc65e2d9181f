// Which language the user's settings select, and what tr() shows under each selection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestrel/i18n/Translation.h"

namespace kestrel {
namespace {

TEST(Language, LocaleVariablesFollowTheGettextRules) {
    const struct {
        const char *language, *lcAll, *lcMessages, *lang;
        Language expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, Language::Own},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, nullptr, "en", Language::English},
        {nullptr, nullptr, nullptr, "en_GB@euro", Language::English},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", Language::Own},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", Language::Own},
        {nullptr, nullptr, nullptr, "C", Language::Own},
        {nullptr, nullptr, nullptr, "C.UTF-8", Language::Own},
        {nullptr, nullptr, nullptr, "POSIX", Language::Own},
        {nullptr, nullptr, nullptr, "eno_XX", Language::Own}, // a language code that starts with "en"
        // LC_ALL over LC_MESSAGES over LANG; empty counts as unset.
        {nullptr, "C.UTF-8", "en_US.UTF-8", "en_US.UTF-8", Language::Own},
        {nullptr, "", "en_US.UTF-8", "C", Language::English},
        {nullptr, nullptr, "zh_CN.UTF-8", "en_US.UTF-8", Language::Own},
        {nullptr, "en_AU.UTF-8", nullptr, "zh_CN.UTF-8", Language::English},
        // LANGUAGE is a list tried in order, and replaces the locale's own language...
        {"fr:en_GB:zh", nullptr, nullptr, "de_DE.UTF-8", Language::English},
        {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", Language::Own},
        {"fr:de", nullptr, nullptr, "en_US.UTF-8", Language::Own},
        {"", nullptr, nullptr, "en_US.UTF-8", Language::English},
        // ...but a C locale keeps the program's own texts whatever it says.
        {"en", "C", nullptr, nullptr, Language::Own},
        {"en", nullptr, nullptr, "C.UTF-8", Language::Own},
        {"en", nullptr, nullptr, nullptr, Language::Own},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "LANGUAGE=" << (c.language ? c.language : "(unset)")
                                        << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
                                        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
                                        << " LANG=" << (c.lang ? c.lang : "(unset)"));
        EXPECT_EQ(LanguageFromLocaleVariables(c.language, c.lcAll, c.lcMessages, c.lang), c.expected);
    }
}

TEST(Language, NamesOfTheCommandLine) {
    EXPECT_EQ(LanguageFromName("en"), Language::English);
    EXPECT_EQ(LanguageFromName("zh"), Language::Own);
    for (const char *other : {"", "EN", "en_US", "de", "zh_CN"})
        EXPECT_FALSE(LanguageFromName(other)) << other;
}

TEST(Language, TrShowsTheSelectedCatalogueAndTheIdWithoutIt) {
    ASSERT_TRUE(SelectLanguage(Language::English)) << "the build tree's catalogue beside bin/";
    EXPECT_EQ(SelectedLanguage(), Language::English);
    const char *english = tr("设备无应答");
    EXPECT_STREQ(english, "No answer from device");
    EXPECT_EQ(tr(std::string_view("发现设备\r\n")), "Device found\r\n");
    // An id the catalogue lacks is shown as written; a format keeps working as one.
    EXPECT_STREQ(tr("no such text"), "no such text");
    char line[64];
    std::snprintf(line, sizeof line, tr("当前进度 %u%%"), 42u);
    EXPECT_STREQ(line, "Progress 42%");

    ASSERT_TRUE(SelectLanguage(Language::Own));
    EXPECT_EQ(SelectedLanguage(), Language::Own);
    EXPECT_STREQ(tr("设备无应答"), "设备无应答");
    EXPECT_EQ(tr(std::string_view("发现设备\r\n")), "发现设备\r\n");
    // A text handed out before the switch stays valid.
    EXPECT_STREQ(english, "No answer from device");
}

} // namespace
} // namespace kestrel
