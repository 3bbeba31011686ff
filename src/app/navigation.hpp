// Where the game window may go. It only ever shows the game's own origin: a page that tries to
// take the player elsewhere sends the address to the player's browser instead. Pure rules, kept
// apart from WebKit's signals (page_policy.hpp) so that they can be checked without a display.
#pragma once

#include <string>
#include <string_view>

namespace vantorix::app {

// The game's origin, "http://game.localhost": the same whatever port the game server has, since
// the web view reaches that server as its proxy.
std::string gameOrigin();

enum class Route {
    stay,    // the game's own page, or the blank page the launcher itself uses
    browser, // an http or https address elsewhere: the player's browser opens it
    refuse,  // anything else: nothing happens
};

// Where a top-level navigation to `uri` goes. `origin` is the game's (empty before the game
// has loaded), `blankAllowed` whether the launcher is on its blank page by its own doing (before
// the game loads, and on the way out). An address is the game's only with the same scheme, host
// and port, followed by nothing or by a path, query or fragment.
Route route(std::string_view uri, std::string_view origin, bool blankAllowed);

// Whether `uri` is an http or https address (the scheme compared without regard to case).
bool isWebAddress(std::string_view uri);

// The page shown when the game's own page fails to load: what failed and why, in plain words,
// and a Retry button that loads `uri` again. Every piece of outside text is escaped for HTML.
std::string loadErrorPage(std::string_view uri, std::string_view reason);

} // namespace vantorix::app
