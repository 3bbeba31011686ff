// Where the game window may go, and what the right-click menu keeps: the rules alone, no display.
#include "app/navigation.hpp"
#include "app/page_policy.hpp"

#include <gtest/gtest.h>

namespace vantorix::app {
namespace {

TEST(Navigation, OnlyTheGamesOwnOriginStaysAndWebAddressesGoToTheBrowser) {
    // The rules hold for any origin; this one has a port, which makes the near misses nearer.
    ASSERT_EQ(gameOrigin(), "http://game.localhost");
    const std::string game = "http://127.0.0.1:47319";
    struct Case {
        const char* uri;
        bool blankAllowed;
        Route expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47319/index.html", false, Route::stay},
        {"http://127.0.0.1:47319", false, Route::stay},
        {"http://127.0.0.1:47319/?level=2#boss", false, Route::stay},
        {"http://127.0.0.1:47319?x", false, Route::stay},
        // Another port, a longer port that begins the same, another host for the same address.
        {"http://127.0.0.1:4731/index.html", false, Route::browser},
        {"http://127.0.0.1:473190/index.html", false, Route::browser},
        {"http://127.0.0.1:47319.evil.example/", false, Route::browser},
        {"http://127.0.0.1:47319@evil.example/", false, Route::browser},
        {"http://localhost:47319/index.html", false, Route::browser},
        {"https://127.0.0.1:47319/index.html", false, Route::browser},
        {"https://store.example/game", false, Route::browser},
        {"HTTP://STORE.EXAMPLE/", false, Route::browser},
        // The launcher's own blank page only while it takes the page there itself.
        {"about:blank", false, Route::refuse},
        {"about:blank", true, Route::stay},
        {"about:srcdoc", true, Route::refuse},
        {"file:///etc/passwd", false, Route::refuse},
        {"mailto:studio@example.com", false, Route::refuse},
        {"javascript:alert(1)", false, Route::refuse},
        {"data:text/html,<p>x</p>", false, Route::refuse},
        {"", false, Route::refuse},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route(c.uri, game, c.blankAllowed), c.expected)
            << c.uri << (c.blankAllowed ? " (blank allowed)" : "");
    // Before the game has loaded nothing is the game's.
    EXPECT_EQ(route("http://127.0.0.1:47319/index.html", "", true), Route::browser);
}

TEST(Navigation, TheLoadErrorPageEscapesWhatCameFromOutside) {
    const std::string page =
        loadErrorPage("http://127.0.0.1:47319/<script>'\"&", "Could not connect: <b>refused</b>");
    EXPECT_NE(page.find("The game did not load"), std::string::npos);
    EXPECT_NE(page.find("Retry</button>"), std::string::npos);
    EXPECT_NE(page.find("Could not connect: &lt;b&gt;refused&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(page.find("http://127.0.0.1:47319/&lt;script&gt;&#39;&quot;&amp;"),
              std::string::npos);
    // The Retry button's script names the address with every risky character escaped.
    EXPECT_NE(page.find(R"(location.replace("http://127.0.0.1:47319/\x3cscript\x3e\x27\x22\x26"))"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(ContextMenu, KeepsEditingAndTheInspectorButNothingThatLeavesTheGame) {
    for (const auto action :
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
          WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW})
        for (const bool tools : {true, false})
            EXPECT_FALSE(keepsMenuItem(action, tools)) << action;
    for (const auto action :
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_CUT,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION})
        EXPECT_TRUE(keepsMenuItem(action, false)) << action;
    EXPECT_TRUE(keepsMenuItem(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, true));
    EXPECT_FALSE(keepsMenuItem(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, false));
}

} // namespace
} // namespace vantorix::app
