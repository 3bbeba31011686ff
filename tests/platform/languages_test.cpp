// Locale names as GLib lists them, turned into the language tags the web view is given.
#include "platform/languages.hpp"

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

TEST(Languages, LocaleNamesBecomeTagsAndTheCLocaleBecomesEnUs) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {{"C"}, {"en-US"}},
        {{"POSIX", "C"}, {"en-US"}},
        {{}, {"en-US"}},
        {{"C.UTF-8", "C"}, {"en-US"}},
        {{"C.utf8", "C"}, {"en-US"}},
        {{"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C"}, {"de-AT", "de"}},
        {{"sr_RS.UTF-8@latin", "sr_RS@latin", "sr_RS", "sr", "C"}, {"sr-RS", "sr"}},
        {{"pt_BR", "en_GB", "C"}, {"pt-BR", "en-GB"}},
        {{"zh_Hant_TW.UTF-8", "zh"}, {"zh-Hant-TW", "zh"}},
        {{"fil_PH", "fil"}, {"fil-PH", "fil"}},
        {{"en_US", "en_US.UTF-8", "en"}, {"en-US", "en"}},
        // Not tags: a one-letter or over-long language, a subtag with other characters.
        {{"x", "english", "de_A!", "de__AT", "C"}, {"en-US"}},
    };
    for (const auto& c : cases) {
        std::string names;
        for (const auto& n : c.names)
            names += n + " ";
        EXPECT_EQ(languageTags(c.names), c.tags) << names;
    }
}

} // namespace
} // namespace vantorix::platform
