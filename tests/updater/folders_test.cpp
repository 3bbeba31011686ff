/*
 * Checks which download address, data folder and settings file follow from a set of environment
 * variables, and how a log line is laid out. The variables reach the updater and the platform
 * functions through a lookup function built from a map, so a table row states the whole
 * environment that lookup reports. Rows are checked with EXPECT, so a wrong one is reported with
 * its variables and the rest still run.
 */
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "platform/log.hpp"
#include "temp_folder.hpp"
#include "updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <unistd.h>

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using updater::Updater;
using Variables = std::map<std::string, std::string>;

// The lambda owns the map, so the returned function outlives the argument it was built from. A
// name stored with an empty value gives an optional holding "", a missing name gives nullopt; the
// tables below rely on that difference.
platform::Environment environment(Variables variables) {
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            if (auto found = variables.find(name); found != variables.end())
                return found->second;
            return std::nullopt;
        };
}

// Values are quoted so that an empty one stays visible in a failure message: HOME set to nothing
// prints as HOME="", while no variables at all print nothing.
std::string describe(const Variables& variables) {
    std::string text;
    for (const auto& [name, value] : variables)
        text += name + "=\"" + value + "\" ";
    return text;
}

TEST(UpdaterSource, EnvironmentThenUserDefaultThenBuiltIn) {
    TempFolder root;
    const std::string config = (root / "config").string();
    writeFile(root / "config" / "Vantorix" / "settings.ini",
              "# the user's own\n[Defaults]\nUpdateURL=https://user.example/game/\n");
    // A settings file without the key, and one with the key in another group.
    writeFile(root / "nokey" / "Vantorix" / "settings.ini", "[Defaults]\nOther=1\n");
    writeFile(root / "group" / "Vantorix" / "settings.ini", "[Other]\nUpdateURL=https://x\n");
    const std::string builtIn =
        identity::defaultUpdateUrl;                // the build's; empty unless it names one
    // With only HOME set, the settings file is looked for under .config in this folder, where
    // nothing is written, so the lookup goes on to the built-in address.
    const std::string home = root.path().string(); // has no settings file

    struct Case {
        Variables variables;
        std::string source;
    };
    const Case cases[] = {
        // Set: its value unchanged, with or without a user default.
        {{{"HOME", home}, {"VANTORIX_UPDATE_URL", "http://127.0.0.1:9/a/"}},
         "http://127.0.0.1:9/a/"},
        {{{"XDG_CONFIG_HOME", config}, {"VANTORIX_UPDATE_URL", "http://127.0.0.1:9"}},
         "http://127.0.0.1:9"},
        // Set but empty: still wins, the user default is not consulted.
        {{{"HOME", home}, {"VANTORIX_UPDATE_URL", ""}}, ""},
        {{{"XDG_CONFIG_HOME", config}, {"VANTORIX_UPDATE_URL", ""}}, ""},
        // Unset: the user default, else the built-in one.
        {{{"XDG_CONFIG_HOME", config}}, "https://user.example/game/"},
        {{{"HOME", home}}, builtIn},
        {{{"XDG_CONFIG_HOME", (root / "nokey").string()}}, builtIn},
        {{{"XDG_CONFIG_HOME", (root / "group").string()}}, builtIn},
        {{{"XDG_DATA_HOME", home}}, builtIn}, // no settings folder can be named at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(Updater::chooseSource(environment(c.variables)), c.source)
            << describe(c.variables);
}

TEST(UpdaterFolders, DataAndSettingsFollowTheXdgVariablesThenHome) {
    struct Case {
        Variables variables;
        // nullopt here means that no path can be named.
        std::optional<fs::path> data;
        std::optional<fs::path> settings;
    };
    // An empty XDG variable counts as unset, unlike an empty VANTORIX_UPDATE_URL, which wins. The
    // two results are found independently: XDG_DATA_HOME=/d alone gives /d/Vantorix, but no
    // settings file, since neither XDG_CONFIG_HOME nor HOME offers a base for it.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
         "/d/Vantorix",
         "/c/Vantorix/settings.ini"},
        {{{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/share/Vantorix",
         "/h/.config/Vantorix/settings.ini"},
        {{{"HOME", "/h"}}, "/h/.local/share/Vantorix", "/h/.config/Vantorix/settings.ini"},
        // Relative values are not folders of this user; they are passed over.
        {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
         "/h/.local/share/Vantorix",
         "/h/.config/Vantorix/settings.ini"},
        {{{"XDG_DATA_HOME", "/d"}}, "/d/Vantorix", std::nullopt},
        {{{"HOME", ""}}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::dataFolder(environment(c.variables)), c.data) << describe(c.variables);
        EXPECT_EQ(platform::settingsFile(environment(c.variables)), c.settings)
            << describe(c.variables);
    }
}

TEST(UpdaterFolders, TheLauncherUpdaterLivesInTheDataFolder) {
    const auto updater = Updater::fromEnvironment(
        "/opt/vantorix/game", environment({{"XDG_DATA_HOME", "/d"}, {"VANTORIX_UPDATE_URL", "x"}}));
    EXPECT_EQ(updater.shipped(), "/opt/vantorix/game");
    EXPECT_EQ(updater.dir(), "/d/Vantorix");
    EXPECT_EQ(updater.live(), "/d/Vantorix/game");
    EXPECT_EQ(updater.source(), "x");
}

TEST(UpdaterFoldersDeathTest, NoNameableDataFolderEndsTheProcess) {
    // The call runs in a child process, so its end does not take the test program along, and the
    // pattern is matched against what the child wrote to standard error.
    EXPECT_DEATH(Updater::fromEnvironment("/game", environment({})),
                 "cannot name the per-user data folder");
}

TEST(UpdaterLog, LineCarriesLocalTimeToTheMillisecondAndTheProcessId) {
    // Zeroed first, so the fields not set below hold no garbage. Years count from 1900 and months
    // from 0, so 124 and 0 must print as 2024 and 01.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    EXPECT_EQ(platform::logLine(local, 7, 4242, "[update] now on 1.2"),
              "2024-01-05 07:08:09.007 vantorix[4242] [update] now on 1.2");

    // The real thing writes one such line, with this process's id, to standard error.
    ::testing::internal::CaptureStderr();
    platform::log("[update] kept the current version: none");
    const std::string written = ::testing::internal::GetCapturedStderr();
    // The pattern has to match the whole text, so a second line or a missing final newline fails.
    // The time is checked by shape alone, as it is the current one.
    EXPECT_THAT(written, ::testing::MatchesRegex(
                             "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                             "vantorix\\[" +
                             std::to_string(::getpid()) +
                             "\\] \\[update\\] kept the current version: none\n"));
}

} // namespace
} // namespace vantorix::test
