/*
 * Decides by string comparison alone what becomes of an address, and builds the page that stands
 * in when the game fails to load. route() tests for the blank page first, then the game's origin,
 * then any web address, and refuses the rest. The error page puts the address into two places with
 * different syntax, so it is escaped once as HTML text and once as a script string.
 */
#include "app/navigation.hpp"

#include "server/request.hpp"

#include <algorithm>
#include <cctype>

namespace vantorix::app {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    // The size check must come first: std::equal reads as many characters of text as prefix has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        switch (c) {
        // Each input character is replaced once, in a single pass, so the ampersand of an added
        // entity is not escaped again: `<` gives `&lt;`, not `&amp;lt;`.
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    return out;
}

// `text` as a JavaScript string literal in double quotes, safe inside an HTML attribute too:
// every character outside printable ASCII, and each quote, backslash and angle bracket, as an
// escape.
std::string scriptString(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' &&
            c != '&' && c != '\'') {
            out += c;
        } else {
            // Always two hex digits, so a digit that follows in the text cannot join the escape. A
            // single quote is byte 0x27: the high half gives 2, the low half 7, hence \x27.
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + "\"";
}

} // namespace

std::string gameOrigin() {
    return "http://" + std::string(server::gameHost);
}

bool isWebAddress(std::string_view uri) {
    return startsWithNoCase(uri, "http://") || startsWithNoCase(uri, "https://");
}

Route route(std::string_view uri, std::string_view origin, bool blankAllowed) {
    if (uri == "about:blank")
        return blankAllowed ? Route::stay : Route::refuse;
    // Every string starts with an empty one, so an empty origin has to be ruled out. The prefix
    // alone is not enough either: a rest such as `.example/` or `:8080/` means another host or
    // port, and falls through to the test for web addresses.
    if (!origin.empty() && uri.starts_with(origin)) {
        const auto rest = uri.substr(origin.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
            return Route::stay;
    }
    return isWebAddress(uri) ? Route::browser : Route::refuse;
}

std::string loadErrorPage(std::string_view uri, std::string_view reason) {
    // The onclick attribute is in single quotes because scriptString() supplies the double ones; a
    // single quote in the address is escaped there and cannot end the attribute.
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>The game did not load"
           "</title><style>\n"
           "html, body { margin: 0; height: 100%; background: rgb(5, 5, 13); color: rgb(235, 235, "
           "245); font: 18px/1.5 sans-serif; }\n"
           "main { max-width: 36em; margin: 0 auto; padding: 18vh 2em 0; }\n"
           "h1 { font-size: 28px; color: rgb(255, 210, 122); margin: 0 0 0.6em; }\n"
           "p { margin: 0 0 1em; } code { color: rgb(190, 190, 205); word-break: break-all; }\n"
           "button { font: inherit; color: inherit; background: transparent; border: 2px solid "
           "rgb(115, 242, 255); border-radius: 8px; padding: 0.4em 1.6em; cursor: pointer; }\n"
           "button:focus { outline: 3px solid rgb(255, 210, 122); }\n"
           "</style></head>\n<body><main>\n<h1>The game did not load</h1>\n"
           "<p>" +
           htmlEscaped(reason) + "</p>\n<p><code>" + htmlEscaped(uri) +
           "</code></p>\n<button autofocus onclick='location.replace(" + scriptString(uri) +
           ")'>Retry</button>\n</main></body></html>\n";
}

} // namespace vantorix::app
