#include "net/body.hpp"
#include "release/digest.hpp"
#include "release/manifest.hpp"

#include <gtest/gtest.h>
#include <istream>
#include <optional>

namespace vantorix::test {
namespace {

using release::Manifest;
using release::parseManifest;
using Kind = release::Error::Kind;
using release::validEntry;

const std::string digest =
    release::sha256(std::as_bytes(std::span("x", 1))); // any well-formed digest

TEST(ManifestEntryRules, AcceptOnlySafeAsciiPathsAndHexDigests) {
    struct Case {
        std::string path;
        std::string digest;
        bool valid;
    };
    const std::string upper = [] {
        std::string d = digest;
        for (char& c : d)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return d;
    }();
    const Case cases[] = {
        {"/index.html", digest, true},
        {"/a//b", digest, true}, // empty components pass
        {"/a/", digest, true},   // and so does a trailing "/"
        {"/_x", digest, true},
        {"/-x", digest, true},
        {"/9/b-c_d.e", digest, true},
        {"/a/b.", digest, true},
        {"index.html", digest, false},
        {"", digest, false},
        {"/", digest, false},
        {"//a", digest, false},
        {"/.x", digest, false},
        {"/a/.b", digest, false},
        {"/a/.", digest, false},
        {"/a/../b", digest, false},
        {"/a..b", digest, false}, // ".." inside a name too
        {"/a b", digest, false},
        {"/a\n", digest, false}, // no line end, not even a final one
        {"/a\\b", digest, false},
        {"/a%2e", digest, false},
        {"/caf\xc3\xa9", digest, false},
        {std::string("/a\0b", 4), digest, false},
        {"/a", digest.substr(1), false},       // 63 characters
        {"/a", digest + "0", false},           // 65
        {"/a", "g" + digest.substr(1), false}, // not hex
        {"/a", "", false},
        {"/a", digest.substr(2) + "\xc3\xa9", false}, // 64 bytes, but not ASCII
        {"/a", upper, true},                          // passes here, never matches later
        {"/a", upper.substr(0, 32) + digest.substr(32), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validEntry(c.path, c.digest), c.valid)
            << "path \"" << c.path << "\" digest \"" << c.digest << "\"";
}

TEST(ManifestDocument, InvalidDocumentsAreRefusedWithTheirReason) {
    const std::string d = "\"" + digest + "\"";
    const std::string notObject = "version.json is not a JSON object";
    const std::string shape = "version.json needs a string \"version\" and an object \"files\" "
                              "of strings, with no member name repeated";
    struct Case {
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {"null", notObject},
        {"[]", notObject},
        {"\"x\"", notObject},
        {"42", notObject},
        {"{}", shape},
        {R"({"version":"1"})", shape},
        {R"({"files":{}})", shape},
        {R"({"version":1,"files":{}})", shape},
        {R"({"version":null,"files":{}})", shape},
        {R"({"version":["1"],"files":{}})", shape},
        {R"({"version":{"a":"1"},"files":{}})", shape},
        {R"({"version":"1","files":[]})", shape},
        {R"({"version":"1","files":"x"})", shape},
        {R"({"version":"1","files":null})", shape},
        // A repeated member name, anywhere in the document.
        {R"({"version":"1","version":"2","files":{}})", shape},
        {R"({"version":"1","files":{},"files":{}})", shape},
        {R"({"version":"1","files":{"/a":)" + d + R"(,"/a":)" + d + "}}", shape},
        {R"({"version":"1","files":{"/a":)" + d + R"(,"\u002fa":)" + d + "}}", shape},
        {R"({"version":"1","files":{},"x":{"k":1,"k":2}})", shape},
        {R"({"version":"1","files":{},"x":[{"k":1,"k":2}]})", shape},
        // Entries at fault are named, each on a line of its own in the order of their names,
        // and then nothing else is.
        {R"({"version":"1","files":{"/ok":)" + d + R"(,"/.x":)" + d + "}}",
         "refused entry \"/.x\": " + d},
        {R"({"version":"1","files":{"/ok":)" + d + R"(,"/b":"00"}})",
         "refused entry \"/b\": \"00\""},
        {R"({"version":"1","files":{"/a":5}})", "refused entry \"/a\": not a string"},
        {R"({"version":"1","files":{"/a":null}})", "refused entry \"/a\": not a string"},
        {R"({"version":"1","files":{"/a":{"x":"y"}}})", "refused entry \"/a\": not a string"},
        {R"({"version":"1","files":{"/a":[)" + d + "]}}", "refused entry \"/a\": not a string"},
        {R"({"version":2,"files":{"/c":"00","/a b":)" + d + R"(,"/b":[],"/ok":)" + d + "}}",
         "refused entry \"/a b\": " + d +
             "\nrefused entry \"/b\": not a string\nrefused entry \"/c\": \"00\""},
        // Names are quoted so that each stays on its line.
        {R"({"version":"1","files":{"/a\n\"b\\":"\u007f"}})",
         R"(refused entry "/a\x0A\"b\\": "\x7F")"},
        {R"({"version":"1","files":{"/caf\u00e9":)" + d + "}}",
         "refused entry \"/caf\xc3\xa9\": " + d},
        // A repeated name is judged by its last value.
        {R"({"version":"1","files":{"/a":5,"/a":)" + d + "}}", shape},
        {R"({"version":"1","files":{"/a":)" + d + R"(,"/a":5}})",
         "refused entry \"/a\": not a string"},
        {R"({"version":"1","files":{"/.x":)" + d + R"(},"files":{}})", shape},
        {R"({"version":"1","files":{"/.x":)" + d + R"(},"files":3})", shape},
        {R"({"version":"1","files":3,"files":{"/b":"0"}})", "refused entry \"/b\": \"0\""},
    };
    for (const auto& c : cases) {
        const auto reading = parseManifest(c.body);
        ASSERT_FALSE(reading) << c.body;
        // Entries to blame make a refusal of their own kind; anything else is the shape.
        const Kind kind =
            c.reason.starts_with("refused entry ") ? Kind::refusedEntries : Kind::malformed;
        EXPECT_EQ(reading.error().kind, kind) << c.body;
        EXPECT_EQ(reading.error().description, c.reason) << c.body;
    }
}

// A document that is not JSON at all is refused with where the parser stopped, counted in
// bytes from 0, and then the parser's own message. The message is the parser's to word; this
// table holds only what is ours: the prefix, the offset, and a message that follows it without
// saying the position again.
TEST(ManifestDocument, NotJsonIsRefusedWithTheByteOffsetWhereTheParserStopped) {
    struct Case {
        std::string body;
        int offset;
    };
    const Case cases[] = {
        {"", 0},
        {R"({"version":"1","files":{}} x)", 27},
        {R"({"version":"1","files":{}}{"version":"1","files":{}})", 26},
        {R"({"version":"1","files":{},})", 26},
        {R"(/* note */ {"version":"1","files":{}})", 0},
        {R"({'version':'1','files':{}})", 1},
        {R"({"version":"1","files":{})", 25},
        {"{\"version\":\"\xff\",\"files\":{}}", 12}, // not UTF-8
        {R"({"version":"\ud800","files":{}})", 18},  // lone surrogate
        // A syntax error anywhere outweighs the entries before it.
        {R"({"version":"1","files":{"/.x":"00"}} x)", 37},
    };
    for (const auto& c : cases) {
        const auto reading = parseManifest(c.body);
        ASSERT_FALSE(reading) << c.body;
        EXPECT_EQ(reading.error().kind, Kind::notJson) << c.body;
        const std::string& reason = reading.error().description;
        const std::string prefix =
            "version.json is not valid JSON at byte offset " + std::to_string(c.offset) + ": ";
        ASSERT_TRUE(reason.starts_with(prefix)) << c.body << "\n" << reason;
        const std::string message = reason.substr(prefix.size());
        ASSERT_FALSE(message.empty()) << c.body;
        // The parser's own text of where it stopped is cut off: the offset says it.
        EXPECT_EQ(message.find("column"), std::string::npos) << c.body << "\n" << reason;
        EXPECT_NE(message.front(), '[') << c.body << "\n" << reason;
    }
}

// The one place that holds the parser's wording: its message reaches the reason whole, quotes
// and all, once the position it repeats is cut off.
TEST(ManifestDocument, TheParsersMessageFollowsTheOffsetWhole) {
    EXPECT_EQ(
        parseManifest(R"({"version":"1","files":{}} x)"),
        std::unexpected(release::Error{
            Kind::notJson,
            "version.json is not valid JSON at byte offset 27: syntax error while parsing value "
            "- invalid literal; last read: '\"files\":{}} x'; expected end of input"}));
}

TEST(ManifestDocument, ValidDocumentsYieldExactlyTheirVersionAndFiles) {
    const std::string d = "\"" + digest + "\"";
    struct Case {
        std::string body;
        Manifest expected;
    };
    const Case cases[] = {
        {R"({"version":"1.2","files":{}})", {"1.2", {}}},
        {R"({"version":"","files":{}})", {"", {}}},
        {R"( {"files":{"/b":)" + d + R"(,"/a":)" + d + R"(},"version":"v"} )",
         {"v", {{"/a", digest}, {"/b", digest}}}},
        // Other members are ignored, whatever they hold, even keys named like ours.
        {R"({"x":{"version":5,"files":[1]},"version":"v","y":[null,{"files":{}}],"files":{}})",
         {"v", {}}},
        // Escapes are decoded; the version is kept byte for byte.
        {R"({"version":"caf\u00e9 \"2\"\n","files":{"\/a":)" + d + "}}",
         {"caf\xc3\xa9 \"2\"\n", {{"/a", digest}}}},
        {std::string(R"({"version":"a\u0000b","files":{}})"), {std::string("a\0b", 3), {}}},
    };
    for (const auto& c : cases) {
        const auto manifest = parseManifest(c.body);
        ASSERT_TRUE(manifest.has_value()) << c.body << "\n" << manifest.error().description;
        EXPECT_EQ(manifest->version, c.expected.version) << c.body;
        EXPECT_EQ(manifest->files, c.expected.files) << c.body;
        EXPECT_EQ(manifest->objects, "") << c.body;
    }
}

// A release of objects names its folder; anything that could lead a fetch out of the update
// server's base, or is not a folder, voids the manifest.
TEST(ManifestDocument, AnObjectFolderIsReadWhenItIsARelativeFolder) {
    const std::string files = R"("files":{"/a.js":")" + digest + R"("})";
    for (const std::string folder : {"objects/", "o/", "cdn/objects-2/", "a_b/c.d/"}) {
        const auto manifest =
            parseManifest(R"({"version":"2",)" + files + R"(,"objects":")" + folder + R"("})");
        ASSERT_TRUE(manifest) << folder << ": " << manifest.error().description;
        EXPECT_EQ(manifest->objects, folder);
        EXPECT_EQ(release::objectPath(manifest->objects, digest),
                  folder + digest.substr(0, 2) + "/" + digest);
    }
    const std::string refusals[] = {
        R"("")",
        R"("objects")",
        R"("/objects/")",
        R"("../objects/")",
        R"("objects/../")",
        R"("a//b/")",
        R"(".objects/")",
        R"("a/.b/")",
        R"("http://x/")",
        R"("a/\u002e\u002e/")",
        R"("ob jects/")",
        R"(5)",
        R"(["objects/"])",
        R"({"at":"objects/"})",
        R"(null)",
    };
    for (const auto& value : refusals) {
        const auto manifest =
            parseManifest(R"({"version":"2",)" + files + R"(,"objects":)" + value + "}");
        ASSERT_FALSE(manifest) << value;
        EXPECT_EQ(manifest.error().kind, Kind::malformed) << value;
    }
    // Named twice, like any member.
    EXPECT_FALSE(parseManifest(R"({"version":"2",)" + files +
                               R"(,"objects":"objects/","objects":"objects/"})"));
}

TEST(ManifestDocument, ReadFromPiecesAsItArrivedItIsTheSameAsFromOneString) {
    // Larger than a piece of the body, so that the reader crosses from piece to piece, and
    // written in uneven sizes as a server's writes would come.
    std::string valid = R"({"version":"3","files":{)";
    for (int i = 0; valid.size() < 3 * net::Body::pieceSize; ++i)
        valid += (i ? "," : "") + ("\"/data/f" + std::to_string(i) + "\":\"" + digest + "\"");
    valid += "}}";
    std::string broken = valid;
    broken[net::Body::pieceSize + 5] = '\x01'; // a control byte past the first piece
    for (const std::string& document : {valid, broken}) {
        net::Body body;
        const std::size_t sizes[] = {1, 7, 4096, 70000, 1 << 20};
        for (std::size_t at = 0, i = 0; at < document.size(); ++i) {
            const std::size_t size = std::min(sizes[i % 5], document.size() - at);
            body.append(std::string_view(document).substr(at, size));
            at += size;
        }
        ASSERT_EQ(body.size(), document.size());
        net::BodyReader reader(std::move(body));
        std::istream stream(&reader);
        const auto pieces = parseManifest(stream);
        const auto whole = parseManifest(document);
        EXPECT_EQ(pieces, whole);
    }
    EXPECT_TRUE(parseManifest(valid));
    const auto refused = parseManifest(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::notJson);
    EXPECT_TRUE(refused.error().description.starts_with(
        "version.json is not valid JSON at byte offset 1048581: "));
}

} // namespace
} // namespace vantorix::test
