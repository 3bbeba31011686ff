/*
 * Pins down which manifests are accepted. Single entries, a path with its digest, go straight to
 * validEntry; whole JSON documents go to parseManifest, which yields either nothing or the
 * expected version and files. Both parts share one real digest, so that a row meant to fail for
 * another reason is not rejected over a malformed digest.
 */
#include "helpers.hpp"
#include "updater/manifest.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace vantorix::test {
namespace {

using updater::Manifest;
using updater::parseManifest;
using updater::validEntry;

// Computed once before main and only read afterwards. Its 64 hex characters are what the length
// rows cut from or add to.
const std::string digest = digestOf("x"); // any well-formed digest

TEST(ManifestEntryRules, AcceptOnlySafeAsciiPathsAndHexDigests) {
    struct Case {
        std::string path;
        std::string digest;
        bool valid;
    };
    const std::string upper = [] {
        std::string d = digest;
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char. Digits come through unchanged.
        for (char& c : d)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return d;
    }();
    // The NUL row needs its explicit length: without the 4 the string would end at "/a", a valid
    // path. The non-ASCII digest drops two characters and adds two bytes, 62 + 2 = 64, so a length
    // check alone would let it through.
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

TEST(ManifestDocument, InvalidDocumentsYieldNothing) {
    // The digest in JSON quotes, ready to be spliced between the raw string pieces.
    const std::string d = "\"" + digest + "\"";
    const std::string cases[] = {
        "",
        "null",
        "[]",
        "\"x\"",
        "42",
        "{}",
        R"({"version":"1"})",
        R"({"files":{}})",
        R"({"version":1,"files":{}})",
        R"({"version":null,"files":{}})",
        R"({"version":["1"],"files":{}})",
        R"({"version":{"a":"1"},"files":{}})",
        R"({"version":"1","files":[]})",
        R"({"version":"1","files":"x"})",
        R"({"version":"1","files":null})",
        R"({"version":"1","files":{"/a":5}})",
        R"({"version":"1","files":{"/a":null}})",
        R"({"version":"1","files":{"/a":{"x":"y"}}})",
        R"({"version":"1","files":{"/a":[)" + d + "]}}",
        R"({"version":"1","files":{}} x)",
        R"({"version":"1","files":{}}{"version":"1","files":{}})",
        R"({"version":"1","files":{},})",
        R"(/* note */ {"version":"1","files":{}})",
        R"({'version':'1','files':{}})",
        R"({"version":"1","files":{})",
        "{\"version\":\"\xff\",\"files\":{}}", // not UTF-8
        R"({"version":"\ud800","files":{}})",  // lone surrogate
        // A repeated member name, anywhere in the document.
        R"({"version":"1","version":"2","files":{}})",
        R"({"version":"1","files":{},"files":{}})",
        R"({"version":"1","files":{"/a":)" + d + R"(,"/a":)" + d + "}}",
        R"({"version":"1","files":{"/a":)" + d + R"(,"\u002fa":)" + d + "}}",
        R"({"version":"1","files":{},"x":{"k":1,"k":2}})",
        R"({"version":"1","files":{},"x":[{"k":1,"k":2}]})",
        // One entry that breaks a rule voids the whole manifest.
        R"({"version":"1","files":{"/ok":)" + d + R"(,"/.x":)" + d + "}}",
        R"({"version":"1","files":{"/ok":)" + d + R"(,"/b":"00"}})",
    };
    for (const auto& body : cases)
        EXPECT_EQ(parseManifest(body), std::nullopt) << body;
}

TEST(ManifestDocument, ValidDocumentsYieldExactlyTheirVersionAndFiles) {
    const std::string d = "\"" + digest + "\"";
    struct Case {
        std::string body;
        // Only version and files are compared, and the rows fill them by position, in that order.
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
    // A document that fails to parse ends the test at once, because the comparisons dereference
    // the optional; a mere mismatch lets the remaining rows run.
    for (const auto& c : cases) {
        const auto manifest = parseManifest(c.body);
        ASSERT_TRUE(manifest.has_value()) << c.body;
        EXPECT_EQ(manifest->version, c.expected.version) << c.body;
        EXPECT_EQ(manifest->files, c.expected.files) << c.body;
    }
}

} // namespace
} // namespace vantorix::test
