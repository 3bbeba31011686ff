// The patch index reader on its own: the rules an index must follow, and documents far from any
// real index, which it refuses as soon as it sees them rather than keep what they hold.
#include "release/patch_index.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace vantorix::test {
namespace {

using Json = nlohmann::json;
using release::PatchEntry;
using release::PatchIndex;
using Kind = release::Error::Kind;

// All four are 64 characters within a to f, the length and lower-case hex form the reader takes
// for a digest. Each uses another letter, so a value that lands in the wrong field cannot compare
// equal by chance.
const std::string from(64, 'a');
const std::string to(64, 'b');
const std::string sha(64, 'c');
const std::string other(64, 'd');
// The index is judged against this: its version must be "2", its paths must be listed here, and a
// patch of a path must end at that path's digest. `other` is a listed digest too, but of another
// path, so a patch of /data/pack.bin that leads to it is still refused.
const release::Manifest manifest{"2", {{"/data/other.bin", other}, {"/data/pack.bin", to}}};

// Meets each rule the tables below break one at a time: `from` differs from `to`, and `to` is what
// the manifest lists for /data/pack.bin. It has no "targetSize", which shows that member to be
// optional. Each call builds a new value, so a test may change its copy freely.
Json goodEntry() {
    return Json{
        {"from", from}, {"to", to}, {"sha256", sha}, {"url", ".patches/a-b.zst"}, {"size", 100}};
}

std::string indexWith(const Json& entry) {
    // The outer pair of braces after "files" matters: nlohmann::json makes an object of a list of
    // pairs that begin with a string, while a lone pair would become an array of two. Json::array
    // states outright that the patches are a list, even with one entry.
    return Json{{"version", "2"}, {"files", {{"/data/pack.bin", Json::array({entry})}}}}.dump();
}

std::string indexWith(const char* name, const Json& value) {
    Json entry = goodEntry();
    // Replaces the member or adds it, so the same helper can spoil a known field such as "size"
    // and bring in one that goodEntry lacks, such as "later" or "targetSize".
    entry[name] = value;
    return indexWith(entry);
}

// "" when the reader takes the index, else why it refuses it; a refusal must be of `kind`.
std::string refusal(const std::string& text, Kind kind = Kind::malformed) {
    const auto index = release::parsePatchIndex(text, manifest);
    if (index)
        return "";
    const release::Error& error = index.error();
    // An empty description would read as "taken" to the callers, so it counts as a failure here.
    // These checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    // The text is cut to 200 characters since some callers pass hundreds of kilobytes.
    EXPECT_FALSE(error.description.empty()) << text.substr(0, 200);
    EXPECT_EQ(error.kind, kind) << text.substr(0, 200) << "\n" << error.description;
    return error.description;
}

// `count` copies of `item`, separated by commas.
std::string repeated(const std::string& item, std::size_t count) {
    std::string text;
    // Room for one comma per item, one more than is used: three copies of "{}" give "{},{},{}", 8
    // characters in the 9 reserved.
    text.reserve((item.size() + 1) * count);
    for (std::size_t i = 0; i < count; ++i)
        text += (i == 0 ? "" : ",") + item;
    return text;
}

TEST(PatchIndexReader, TakesAnIndexOfTheManifestsVersionAndNothingElse) {
    const std::string pack = R"("/data/pack.bin")";
    struct Case {
        const char* name;
        std::string text;
        std::string why; // empty: taken
        // Looked at on a refusal only; for a case that is taken it has no effect.
        Kind kind = Kind::malformed;
    };
    // Most rows spoil one thing in a good index. An object's URL repeats the first two characters
    // of its 64-character name as the folder, so "ab" and 62 more is taken and "ab" and 61 more is
    // not. The size over the limit is 2147483649, one byte above 2 GiB. In "two faults", "/0" is
    // reported although it stands second, because '0' sorts before the 'd' of "/data/pack.bin".
    const Case cases[] = {
        {"good", indexWith(goodEntry()), ""},
        {"good, with members it does not know", indexWith("later", Json{{"x", {1, 2}}}), ""},
        {"a path with no patches", R"({"version":"2","files":{"/data/pack.bin":[]}})", ""},
        {"not JSON", R"({"version":"2","files":)", "not a JSON object"},
        {"a list", "[" + indexWith(goodEntry()) + "]", "not a JSON object"},
        {"more after the object", indexWith(goodEntry()) + "{}", "not a JSON object"},
        {"no version", R"({"files":{}})", R"(no "version")"},
        {"a version that is a number", R"({"version":2,"files":{}})", R"(no "version")"},
        {"another version", R"({"version":"1","files":{}})", R"(made for version "1", not "2")",
         Kind::notForManifest},
        {"no files", R"({"version":"2"})", R"(no "files" object)"},
        {"files as a list", R"({"version":"2","files":[]})", R"(no "files" object)"},
        {"a path the manifest does not list", R"({"version":"2","files":{"/data/x.bin":[]}})",
         R"(names a path the manifest does not list: "/data/x.bin")", Kind::notForManifest},
        {"patches that are not a list", R"({"version":"2","files":{"/data/pack.bin":{}}})",
         R"(the patches of "/data/pack.bin" are not a list)"},
        {"an entry that is not an object", R"({"version":"2","files":{"/data/pack.bin":[1]}})",
         R"(an entry is not an object ("/data/pack.bin"))"},
        {"an upper-case digest", indexWith("from", std::string(64, 'A')),
         R"(an entry's "from" is not a digest ("/data/pack.bin"))"},
        {"no \"to\"", indexWith([] {
             // The overload that takes a name can only set a member, so a missing one needs an
             // entry changed by hand and passed whole.
             auto e = goodEntry();
             e.erase("to");
             return e;
         }()),
         R"(an entry's "to" is not a digest)"},
        {"a digest that is a number", indexWith("sha256", 5), R"(an entry's "sha256" is not a)"},
        {"a URL outside its folder", indexWith("url", ".patches/../version.json"),
         R"(an entry's "url" is not a patch under .patches ("/data/pack.bin"))"},
        {"a URL of an object", indexWith("url", "objects/ab/ab" + std::string(62, 'c')), ""},
        {"an object in another's folder", indexWith("url", "objects/cd/ab" + std::string(62, 'c')),
         R"(an entry's "url" is not a patch under .patches)"},
        {"an object named in upper case", indexWith("url", "objects/AB/AB" + std::string(62, 'C')),
         R"(an entry's "url" is not a patch under .patches)"},
        {"an object with a short name", indexWith("url", "objects/ab/ab" + std::string(61, 'c')),
         R"(an entry's "url" is not a patch under .patches)"},
        {"a URL in the objects that is no object", indexWith("url", "objects/ab/../version.json"),
         R"(an entry's "url" is not a patch under .patches)"},
        {"a size of 0", indexWith("size", 0), R"(an entry's "size" is out of range)"},
        {"a negative size", indexWith("size", -1), R"(an entry's "size" is out of range)"},
        {"a size with a fraction", indexWith("size", 1.5), R"(an entry's "size" is out of range)"},
        {"a size that is text", indexWith("size", "100"), R"(an entry's "size" is out of range)"},
        {"a size over 2 GiB", indexWith("size", (std::uint64_t{1} << 31) + 1),
         R"(an entry's "size" is out of range)"},
        {"from a digest to itself", indexWith("from", to), "leads from a digest to itself"},
        {"to another digest", indexWith("to", other),
         R"(a patch of "/data/pack.bin" leads to another digest than the manifest's)",
         Kind::notForManifest},
        // Paths are judged in byte order, the version before them wherever it stands.
        {"two faults", R"({"files":{"/data/pack.bin":[1],"/0":[]},"version":"2"})",
         R"(names a path the manifest does not list: "/0")", Kind::notForManifest},
        {"another version after faults", R"({"files":{"/0":[1]},"version":"3"})",
         R"(made for version "3")", Kind::notForManifest},
        // A name given twice means its last value, as for any member.
        {"a path given twice, faulty first",
         R"({"version":"2","files":{"/data/pack.bin":[1],"/data/pack.bin":[]}})", ""},
        {"files given twice, good first",
         R"({"version":"2","files":{},"files":{"/data/pack.bin":[1]}})",
         R"(an entry is not an object)"},
    };
    for (const Case& c : cases) {
        const std::string why = refusal(c.text, c.kind);
        // A taken case needs its own comparison: searching for an empty string succeeds in any
        // text, so the check below would also pass when the index was refused. The other rows give
        // only a part of the message, enough to tell which rule spoke.
        if (c.why.empty())
            EXPECT_EQ(why, "") << c.name;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

TEST(PatchIndexReader, ReadsEachEntryWithTheSizeOfItsTarget) {
    Json entry = goodEntry();
    Json second = goodEntry();
    // Still 64 lower-case hex digits, 63 of 'd' and one 'e', and unlike the first entry's `from`,
    // so the two patches are told apart by where they start.
    second["from"] = other.substr(0, 63) + "e";
    // 3 MiB, 3145728 bytes.
    second["targetSize"] = 3 << 20;
    const std::string text =
        Json{{"version", "2"}, {"files", {{"/data/pack.bin", Json::array({entry, second})}}}}
            .dump();
    const auto index = release::parsePatchIndex(text, manifest);
    // Stops the test here on a refusal, since `index` holds no value to look into then.
    ASSERT_TRUE(index) << index.error().description;
    // The fields follow the order of PatchEntry, not of the JSON: the URL and size come before the
    // patch's own digest. The last is the target size, nullopt for the entry that does not give
    // one, and the entries keep the order they have in the index.
    const PatchIndex expected{
        "2",
        {{"/data/pack.bin",
          {PatchEntry{from, to, ".patches/a-b.zst", 100, sha, std::nullopt},
           PatchEntry{second["from"], to, ".patches/a-b.zst", 100, sha, 3 << 20}}}}};
    EXPECT_EQ(index->files, expected.files);

    // Present, it must be a size a patched file can have.
    for (const Json& size :
         {Json(0), Json(-4), Json("1"), Json(nullptr), Json((std::uint64_t{1} << 31) + 1)})
        EXPECT_EQ(refusal(indexWith("targetSize", size)),
                  R"(an entry's "targetSize" is out of range ("/data/pack.bin"))")
            << size;
}

TEST(PatchIndexReader, RefusesWhatNoRealIndexHoldsAsSoonAsItIsSeen) {
    // Each under the size an index is fetched with, but nothing like an index: refused for
    // its shape, before the rest of it is even read.
    const std::string prefix = R"({"version":"2","files":{"/data/pack.bin":[)";
    struct Case {
        const char* name;
        std::string text;
        // The whole message this time, not a part of it.
        std::string why;
    };
    // 300,000 empty entries make 899,999 characters. Each "{}" would be malformed as an entry, and
    // the second text is not even complete JSON, so tooLarge can only come out if the count is
    // checked while reading. The 10,000 paths are one name repeated, which shows that names are
    // counted as they come, not once merged. The nesting sits in a member the reader otherwise
    // ignores, so the depth limit has to hold there too.
    const Case cases[] = {
        {"empty entries", prefix + repeated("{}", 300'000) + "]}}", "lists more than 8192 patches"},
        {"empty entries, and not JSON after them", prefix + repeated("{}", 300'000) + ",",
         "lists more than 8192 patches"},
        {"many paths",
         R"({"version":"2","files":{)" + repeated(R"("/data/pack.bin":[])", 10'000) + "}}",
         "lists more than 8192 files"},
        {"nesting",
         R"({"version":"2","files":{},"later":)" + std::string(400'000, '[') +
             std::string(400'000, ']') + "}",
         "nested deeper than 8 levels"},
    };
    for (const Case& c : cases) {
        // Under 1 MiB, so that a refusal is not owed to the length of the text.
        ASSERT_LT(c.text.size(), std::size_t{1} << 20) << c.name;
        EXPECT_EQ(refusal(c.text, Kind::tooLarge), c.why) << c.name;
    }

    // What the launcher does not read costs nothing kept: a long list of earlier versions,
    // as the publisher writes for its own next run, is no fault.
    const std::string earlier = R"({"version":"2","files":{},"earlier":[)" +
                                repeated(R"({"files":{},"version":"1"})", 30'000) + "]}";
    // About 810,000 characters. The 30,000 items are well over the 8192 allowed for files and
    // patches, so those counts must cover the index's own "files" alone. Each item also holds a
    // "version" of "1", which would be refused if it were taken for the index's own.
    ASSERT_LT(earlier.size(), std::size_t{1} << 20);
    EXPECT_EQ(refusal(earlier), "");
}

} // namespace
} // namespace vantorix::test
