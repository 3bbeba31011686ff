// The pure path and text steps on their own, where a socket would hide which step went wrong.
#include "server/path.hpp"
#include "server/request.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace vantorix::server {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x8e\xae", true},
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xc3", false},                 // cut short
        {"\xc0\xaf", false},             // overlong "/"
        {"\xe0\x80\xaf", false},         // overlong "/"
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // past U+10FFFF
        {"\xff", false},
        {"\x80", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(text::isValidUtf8(bytes), valid) << ::testing::PrintToString(bytes);
}

TEST(Candidate, StaysInsideTheRootWhateverTheTarget) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/a.js", "/r/root/a.js"},
        {"/sub/../a.js", "/r/root/a.js"},
        {"//etc/passwd", "/r/root/etc/passwd"},
        {"/./x/./y", "/r/root/x/y"},
        {"/x/", "/r/root/x"},
        {"/../root/a.js", "/r/root/a.js"},
        {"/../rootless/a.js", std::nullopt},
        {"/../x", std::nullopt},
        {"/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/a/../..", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
        {"xa.js", "/r/root/a.js"},             // the first character goes, whatever it is
        {"\xc3\xa9" "a.js", "/r/root/a.js"},   // a whole character, not one byte
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(candidate("/r/root", target), expected) << ::testing::PrintToString(target);
}

TEST(PathExtension, TakesTheLastComponentsSuffix) {
    const std::pair<std::string, std::string> cases[] = {
        {"/r/a.js", "js"},       {"/r/a.tar.gz", "gz"}, {"/r/LOGO.PNG", "PNG"},
        {"/r/README", ""},       {"/r/.hidden", ""},    {"/r/trailing.", ""},
        {"/r/dir.d/file", ""},
    };
    for (const auto& [path, ext] : cases)
        EXPECT_EQ(pathExtension(path), ext) << path;
}

TEST(RequestTarget, ReadsOnlyTheFirstReceive) {
    // A request line split across receives is parsed from its first piece alone.
    const std::string request = "GET /a.js HTTP/1.1\r\n\r\n";
    for (std::size_t cut = 1; cut <= request.size(); ++cut) {
        const std::string expected =
            cut <= 5 ? "/index.html" : request.substr(4, std::min<std::size_t>(cut - 4, 5));
        EXPECT_EQ(requestTarget(request.substr(0, cut)), expected) << "cut at " << cut;
    }
}

} // namespace
} // namespace vantorix::server
