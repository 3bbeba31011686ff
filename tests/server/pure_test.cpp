// The pure path and text steps on their own, where a socket would hide which step went wrong.
#include "server/byte_range.hpp"
#include "server/head.hpp"
#include "server/path.hpp"
#include "server/request.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantorix::server {
namespace {

// A target counts as inside only by whole path components once its dots are resolved.
// "/../root/a.js" climbs out to /r and comes back into /r/root, so it is accepted.
// "/../rootless/a.js" ends at /r/rootless, which begins with the text /r/root but is another
// folder; comparing bare string prefixes would let it through. The root itself, from "/" or "", is
// no candidate either.
TEST(Candidate, StaysInsideTheRootWhateverTheTarget) {
    // The NUL row gives its length, 4, because a string built from the bare literal would stop at
    // the NUL. The last row's literal is in two pieces because the "a" would otherwise be read as
    // one more hex digit of the escape.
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
        {"xa.js", "/r/root/a.js"}, // the first character goes, whatever it is
        {"\xc3\xa9"
         "a.js",
         "/r/root/a.js"}, // a whole character, not one byte
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(candidate("/r/root", target), expected) << ::testing::PrintToString(target);
}

// Only a dot inside the last component, with text on both sides, starts a suffix: the dot in
// "dir.d" belongs to a folder and the one in ".hidden" starts the name. Case is kept, so "PNG"
// stays as it is; mime() has to cope with capitals itself.
TEST(PathExtension, TakesTheLastComponentsSuffix) {
    const std::pair<std::string, std::string> cases[] = {
        {"/r/a.js", "js"},  {"/r/a.tar.gz", "gz"}, {"/r/LOGO.PNG", "PNG"}, {"/r/README", ""},
        {"/r/.hidden", ""}, {"/r/trailing.", ""},  {"/r/dir.d/file", ""},
    };
    for (const auto& [path, ext] : cases)
        EXPECT_EQ(pathExtension(path), ext) << path;
}

TEST(RequestTarget, ReadsOnlyTheFirstReceive) {
    // A request line cut short, as a peer that ends in its middle sends it, is parsed as far
    // as it goes.
    const std::string request = "GET /a.js HTTP/1.1\r\n\r\n";
    // Starts at 1, so an empty request is not tried, and ends at the full size, so the complete
    // request is.
    for (std::size_t cut = 1; cut <= request.size(); ++cut) {
        // Up to 5 bytes, "GET /" at most, no name has come and the target falls back to the index
        // page. A cut at 7 expects 3 characters, "/a."; from 9 on the minimum stays at 5, the
        // whole "/a.js". The test for 5 must come first, as cut - 4 is unsigned and would wrap for
        // cuts below 4.
        const std::string expected =
            cut <= 5 ? "/index.html" : request.substr(4, std::min<std::size_t>(cut - 4, 5));
        EXPECT_EQ(requestTarget(request.substr(0, cut)), expected) << "cut at " << cut;
    }
}

TEST(ReadHead, EndsAtTheFirstEmptyLineWithinTheLimit) {
    using Status = HeadRead::Status;
    // The bare head is 23 bytes, so the padding is size - 23 characters. A size below 23 would
    // wrap the subtraction.
    const auto padded = [](std::size_t size) { // a head of `size` bytes, blank line included
        const std::string bare = "GET / HTTP/1.1\r\nX: \r\n\r\n";
        return "GET / HTTP/1.1\r\nX: " + std::string(size - bare.size(), 'x') + "\r\n\r\n";
    };
    struct Case {
        std::string head; // what is read as the head when complete
        // Bytes that follow the head. In rows that do not complete, there is no head to speak of
        // and the whole input stands here.
        std::string after;
        // Whether the peer has finished sending. This turns an unfinished head into a complete
        // one, but does not excuse one that is over the limit.
        bool ended;
        Status status;
    };
    // The rows at the limit differ by single bytes. With headLimit bytes and no blank line yet,
    // the head can no longer end within the limit, so it is too large already. With one byte
    // fewer, a single LF could still end it at exactly the limit, so it is only incomplete.
    // Leading empty lines use up the limit too, as the row of LFs shows.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", false, Status::complete},
        // what follows the head is not part of it: a body, the next request
        {"GET / HTTP/1.1\r\n\r\n", "body", false, Status::complete},
        {"GET / HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n", false, Status::complete},
        // bare LF lines end it too
        {"GET / HTTP/1.1\nHost: x\n\n", "", false, Status::complete},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", "", false, Status::complete},
        {"GET / HTTP/1.1\r\nHost: x\r\n\n", "", false, Status::complete},
        // empty lines before the request line do not end it
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", "", false, Status::complete},
        {"", "\n\n\r\n", false, Status::incomplete},
        // not yet: no empty line, or a CR alone
        {"", "", false, Status::incomplete},
        {"", "GET / HTTP/1.1\r\nHost: x\r\n", false, Status::incomplete},
        {"", "GET / HTTP/1.1\r\nHost: x\r\n\r", false, Status::incomplete},
        {"", "GET / HTTP/1.1\r\r\n", false, Status::incomplete},
        // the peer ended: all that came is the head
        {"", "", true, Status::complete},
        {"GET", "", true, Status::complete},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "", true, Status::complete},
        {"GET / HTTP/1.1\r\n\r\n", "rest", true, Status::complete},
        // the limit holds the blank line; bytes past it do not count, whether or not more come
        {padded(headLimit), "", false, Status::complete},
        {padded(headLimit), "body", false, Status::complete},
        {"", padded(headLimit + 1), false, Status::tooLarge},
        {"", padded(headLimit + 1), true, Status::tooLarge},
        {"", padded(headLimit + 1).substr(0, headLimit), false, Status::tooLarge},
        {"", padded(headLimit + 1).substr(0, headLimit - 1), false, Status::incomplete},
        {padded(headLimit + 1).substr(0, headLimit - 1), "", true, Status::complete},
        {"", std::string(headLimit, '\n'), false, Status::tooLarge},
    };
    for (const auto& c : cases) {
        // Joined into one run of bytes, so readHead has to find the boundary between head and rest
        // by itself.
        const auto read = readHead(c.head + c.after, c.ended);
        // Shortened because some inputs are as long as the limit and would flood a failure
        // message.
        const auto shown = ::testing::PrintToString((c.head + c.after).substr(0, 60));
        EXPECT_EQ(read.status, c.status) << shown << " ended " << c.ended;
        // The size is compared only for a complete head; these rows expect nothing of it for the
        // other statuses.
        if (c.status == Status::complete) {
            // For "GET / HTTP/1.1", its blank line and then "body", the size must be 18, not the
            // 22 bytes received.
            EXPECT_EQ(read.size, c.head.size()) << shown << " ended " << c.ended;
        }
    }
}

TEST(ReadHead, SaysTheSameOfAHeadWhereverItsBytesStop) {
    // The connection asks again after each receive: every prefix of a head is incomplete until
    // the blank line is there, and then it is the same head, whatever follows.
    const std::string head = "\r\nGET /a HTTP/1.1\r\nHost: localhost\r\nRange: bytes=1-2\r\n\r\n";
    // A second request directly behind the first, so that the cuts past the head's end have
    // something to be confused by.
    const std::string received = head + "GET /b HTTP/1.1\r\n\r\n";
    for (std::size_t cut = 0; cut <= received.size(); ++cut) {
        const auto read = readHead(std::string_view(received).substr(0, cut), false);
        // The head is 56 bytes, its leading empty line included. Cut at 2, only that empty line is
        // there and must not count as the end; cut at 55, the last CR still lacks its LF. From 56
        // to 75 the answer stays at 56.
        if (cut < head.size())
            EXPECT_EQ(read.status, HeadRead::Status::incomplete) << "cut at " << cut;
        else
            EXPECT_TRUE(read == (HeadRead{HeadRead::Status::complete, head.size()}))
                << "cut at " << cut << ": " << read.size;
    }
}

TEST(RequestHead, FindsTheMethodAndTheOneRangeField) {
    struct Case {
        std::string received;
        Method method;
        // An absent field and an empty one differ: nullopt against "".
        std::optional<std::string_view> range;
    };
    // Method names match whole and in capitals only, while field names match in any case. Two
    // Range fields cancel each other even when their values are equal, so neither the first nor
    // the last one wins.
    const Case cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n", Method::Get, "bytes=1-2"},
        {"\r\n  HEAD  /a HTTP/1.1\r\nrange:\t bytes=1-2 \t\r\n\r\n", Method::Head, "bytes=1-2"},
        {"HEAD\r\n\r\n", Method::Head, std::nullopt},
        {"GET", Method::Get, std::nullopt},
        {"get /a HTTP/1.1\r\n\r\n", Method::Other, std::nullopt},
        {"GETS /a HTTP/1.1\r\n\r\n", Method::Other, std::nullopt},
        {"POST /a HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n", Method::Other, "bytes=1-2"},
        // an empty value is still the one field
        {"GET /a HTTP/1.1\r\nRange:\r\n\r\n", Method::Get, ""},
        // not the field: another name, space before the colon, after the head, bare LF lines
        {"GET /a HTTP/1.1\r\nRanges: bytes=1-2\r\n\r\n", Method::Get, std::nullopt},
        {"GET /a HTTP/1.1\r\nRange : bytes=1-2\r\n\r\n", Method::Get, std::nullopt},
        {"GET /a HTTP/1.1\r\n\r\nRange: bytes=1-2\r\n\r\n", Method::Get, std::nullopt},
        {"GET /a HTTP/1.1\nRange: bytes=1-2\n\n", Method::Get, std::nullopt},
        // twice, or continued on the next line: none; a continuation of another field is no harm
        {"GET /a HTTP/1.1\r\nRange: bytes=1-2\r\nrange: bytes=1-2\r\n\r\n", Method::Get,
         std::nullopt},
        {"GET /a HTTP/1.1\r\nRange: bytes=1-2,\r\n 4-5\r\n\r\n", Method::Get, std::nullopt},
        {"GET /a HTTP/1.1\r\nX: y\r\n z\r\nRange: bytes=1-2\r\n\r\n", Method::Get, "bytes=1-2"},
    };
    for (const auto& c : cases) {
        const auto head = requestHead(c.received);
        EXPECT_EQ(head.method, c.method) << ::testing::PrintToString(c.received);
        EXPECT_EQ(head.range, c.range) << ::testing::PrintToString(c.received);
    }
}

// The presence of either field decides, not its value: a Content-Length of 0 still announces a
// body. A space before the colon, which disqualifies a Range field, does not hide these fields.
TEST(RequestHead, SaysWhetherABodyIsAnnounced) {
    const std::pair<std::string, bool> cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\ncontent-length: 0\r\n\r\n", true},
        {"PUT /a HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nContent-Length : 5\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\n\r\nContent-Length: 5\r\n\r\n", false}, // after the head
    };
    for (const auto& [received, body] : cases)
        EXPECT_EQ(requestHead(received).body, body) << ::testing::PrintToString(received);
}

// A cut value can be well formed and still wrong: without its last digit, "bytes=100-2000" reads
// "bytes=100-200", a valid request for 101 bytes instead of 1901.
TEST(RequestHead, NeverTakesARangeFromAReceiveThatCutsItShort) {
    // Wherever the bytes end, the range is the whole value or nothing.
    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=100-2000\r\n\r\n";
    // Just past the CR LF of the Range line, byte 49 here. A cut at 48 holds the full value but
    // only the CR, and must still give no range.
    const auto lineEnd = request.find("\r\n", request.find("Range")) + 2;
    for (std::size_t cut = 0; cut <= request.size(); ++cut) {
        const auto head = requestHead(std::string_view(request).substr(0, cut));
        if (cut < lineEnd)
            EXPECT_EQ(head.range, std::nullopt) << "cut at " << cut;
        else
            EXPECT_EQ(head.range, "bytes=100-2000") << "cut at " << cut;
    }
}

TEST(RequestHead, NeverReadsALocalHostFromAForeignOne) {
    // Wherever the bytes end, a Host that names another machine never reads as a local
    // one; a local Host reads as itself once the line after it has begun, which shows that it
    // is not continued.
    const std::pair<std::string, bool> requests[] = {
        {"GET /a HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\nRange: bytes=1-2\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nHost: localhost:47319x\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nHost: localhost\r\n .evil.example\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nHost: localhost:47319\r\n\r\n", true},
    };
    for (const auto& [request, local] : requests) {
        // The end of the first Host line, which in the continued row is not the end of the value:
        // stopping there would read "localhost".
        const auto lineEnd = request.find("\r\n", request.find("Host")) + 2;
        for (std::size_t cut = 0; cut <= request.size(); ++cut) {
            const auto head = requestHead(std::string_view(request).substr(0, cut));
            // Strictly greater, unlike the range test above: at lineEnd itself the next line could
            // still turn out to be a continuation, so one byte of it must have come.
            if (local && cut > lineEnd) {
                EXPECT_EQ(head.host, "localhost:47319") << "cut at " << cut;
            } else if (head.host) {
                // No host at all passes as well. The local request also comes here for cuts up to
                // lineEnd, so a partial "localhost:4", which would count as local, must not be
                // reported.
                EXPECT_FALSE(isLocalHost(*head.host))
                    << ::testing::PrintToString(request) << " cut at " << cut;
            }
        }
    }
}

// The name must match whole, and a colon must be followed by one to five digits and nothing more.
// The digits are counted, not evaluated. Other spellings of loopback, such as 127.1 or an
// unbracketed ::1, are refused.
TEST(IsLocalHost, TakesTheThreeLoopbackNamesWithAnyPort) {
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:47319", true},
        {"localhost", true},
        {"LOCALHOST:1", true},
        {"[::1]", true},
        {"[::1]:65535", true},
        {"localhost:99999", true}, // five digits are a port to this test, if not to TCP
        {"", false},
        {":80", false},
        {"localhost:", false},
        {"localhost:123456", false},
        {"localhost:8o", false},
        {"localhost:-1", false},
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"127.0.0.2", false},
        {"127.1", false},
        {"::1", false},
        {"[::1", false},
        {"::1]", false},
        {"[0:0:0:0:0:0:0:1]", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"localhost:80:80", false},
        {"evil.example:127.0.0.1", false},
        {" localhost", false},
    };
    for (const auto& [host, local] : cases)
        EXPECT_EQ(isLocalHost(host), local) << host;
}

// Refusing "evil.game.localhost" rules out a match on the ending, and
// "game.localhost.evil.example" one on the beginning.
TEST(IsGameHost, TakesTheGamesNameWithAnyPortAndNothingLikeIt) {
    const std::pair<std::string_view, bool> cases[] = {
        {"game.localhost", true},
        {"GAME.Localhost", true},
        {"game.localhost:80", true},
        {"game.localhost:47319", true},
        {"game.localhost:", false},
        {"game.localhost:8o", false},
        {"game.localhost.", false},
        {"game.localhost.evil.example", false},
        {"evil.game.localhost", false},
        {"game.local", false},
        {"", false},
    };
    for (const auto& [host, game] : cases)
        EXPECT_EQ(isGameHost(host), game) << host;
}

TEST(RequestTarget, TakesThePathOfATargetInAbsoluteForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET http://game.localhost/js/app.js?v=2 HTTP/1.1\r\n\r\n", "/js/app.js"},
        {"GET http://game.localhost HTTP/1.1\r\n\r\n", "/index.html"},
        {"GET HTTP://game.localhost/ HTTP/1.1\r\n\r\n", "/index.html"},
        {"GET http://game.localhost?x HTTP/1.1\r\n\r\n", "/index.html"},
        {"GET http://game.localhost/a%20b.png HTTP/1.1\r\n\r\n", "/a b.png"},
    };
    for (const auto& [request, target] : cases) {
        EXPECT_EQ(requestTarget(request), target) << request;
        // A missing authority becomes "(none)", so it fails the comparison instead of throwing.
        // Only the first four characters are compared, not the full name.
        EXPECT_EQ(requestHead(request).authority.value_or("(none)").substr(0, 4), "game")
            << request;
    }
    // A target that is a plain path has no authority, which must stay distinct from an empty one.
    EXPECT_EQ(requestHead("GET /a HTTP/1.1\r\n\r\n").authority, std::nullopt);
}

TEST(ParseRange, TakesOneByteRangeAndNothingElse) {
    // Doubles as the open end: "500-" is stored as 500 to max. Anything larger than 64 bits hold
    // is stored as max too.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Without a first position, the second number counts bytes from the end of the file.
    // "bytes=-0" still parses; fitRange is what turns it down. Order is judged after saturation:
    // "2-1" is refused, but the row whose two huge numbers run backwards passes, since both become
    // max. Empty list items are skipped, so stray commas around a single range do no harm.
    const std::pair<std::string, std::optional<ByteRange>> cases[] = {
        {"bytes=0-1023", ByteRange{0, 1023}},
        {"bytes=500-", ByteRange{500, max}},
        {"bytes=-500", ByteRange{std::nullopt, 500}},
        {"bytes=-0", ByteRange{std::nullopt, 0}},
        {"bytes=7-7", ByteRange{7, 7}},
        {"Bytes=1-2", ByteRange{1, 2}},
        {"bytes= 1-2 ", ByteRange{1, 2}},
        {"bytes=,, 1-2 ,", ByteRange{1, 2}},
        // numbers past 64 bits saturate rather than wrap
        {"bytes=18446744073709551615-", ByteRange{max, max}},
        {"bytes=18446744073709551616-", ByteRange{max, max}},
        {"bytes=0-99999999999999999999999999", ByteRange{0, max}},
        {"bytes=-99999999999999999999999999", ByteRange{std::nullopt, max}},
        {"bytes=18446744073709551617-18446744073709551616", ByteRange{max, max}},
        // several ranges
        {"bytes=0-1,2-3", std::nullopt},
        {"bytes=0-1, -5", std::nullopt},
        // malformed
        {"bytes=2-1", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=,", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=--1", std::nullopt},
        {"bytes=1", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"bytes=1 -2", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes=0x10-", std::nullopt},
        {"bytes = 1-2", std::nullopt},
        {"bytes 1-2", std::nullopt},
        {"byte=1-2", std::nullopt},
        {"=1-2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, range] : cases)
        EXPECT_EQ(parseRange(value), range) << value;
}

TEST(FitRange, ClipsToTheFileOrSaysItCannot) {
    using Kind = RangeAnswer::Kind;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        ByteRange range;
        std::uint64_t length;
        // Kind, then offset, then a count of bytes rather than a last position: 0-1023 of 2048
        // gives offset 0 and count 1024.
        RangeAnswer answer;
    };
    // The end must be clipped to the length before a count is made of it: for 0 to max, adding 1
    // first would wrap to 0. A first position equal to the length is already outside. A suffix
    // longer than the file gives all of it, still as a part. On an empty file a nonzero suffix
    // gets the whole, while 0-0 cannot be satisfied.
    const Case cases[] = {
        {{0, 1023}, 2048, {Kind::Part, 0, 1024}},
        {{0, 1023}, 1024, {Kind::Part, 0, 1024}},
        {{0, 1023}, 1000, {Kind::Part, 0, 1000}},
        {{999, max}, 1000, {Kind::Part, 999, 1}},
        {{1000, max}, 1000, {Kind::Unsatisfiable}},
        {{max, max}, max, {Kind::Unsatisfiable}},
        {{0, max}, max, {Kind::Part, 0, max}},
        {{0, 0}, 0, {Kind::Unsatisfiable}},
        {{std::nullopt, 1}, 1000, {Kind::Part, 999, 1}},
        {{std::nullopt, 1000}, 1000, {Kind::Part, 0, 1000}},
        {{std::nullopt, max}, 1000, {Kind::Part, 0, 1000}},
        {{std::nullopt, 0}, 1000, {Kind::Unsatisfiable}},
        {{std::nullopt, 5}, 0, {Kind::Whole}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitRange(c.range, c.length), c.answer)
            << (c.range.first ? std::to_string(*c.range.first) : "") << "-" << c.range.last
            << " of " << c.length;
}

} // namespace
} // namespace vantorix::server
