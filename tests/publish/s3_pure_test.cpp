// The pure steps of publishing into a bucket: reading s3:// addresses and the keys, cutting
// large files into parts, reading the store's answers, and choosing what to send.
#include "publish/options.hpp"
#include "publish/s3/s3_credentials.hpp"
#include "publish/s3/s3_location.hpp"
#include "publish/s3/s3_protocol.hpp"
#include "publish/s3/upload_choice.hpp"

#include <gtest/gtest.h>

namespace vantorix::publish {
namespace {

TEST(S3Location, AddressesAndTheKeysAndUrlsMadeFromThem) {
    struct Case {
        std::string text;
        std::string bucket; // empty when refused
        std::string prefix;
    };
    const Case cases[] = {
        {"s3://updates", "updates", ""},
        {"s3://updates/", "updates", ""},
        {"s3://my.bucket-1/games/space", "my.bucket-1", "games/space"},
        {"s3://updates/games/space/", "updates", "games/space"},
        {"s3://", "", ""},
        {"s3://ab", "", ""},         // too short
        {"s3://Updates/x", "", ""},  // upper case
        {"s3://-updates/x", "", ""}, // must begin with a letter or digit
        {"s3://up_dates", "", ""},
        {"s3://updates//x", "", ""}, // an empty folder
        {"s3://updates/a//b", "", ""},
        {"s3://updates/.hidden/x", "", ""}, // the launcher could never be sent there
        {"s3://updates/a/../b", "", ""},
        {"s3://updates/my game", "", ""},
        {"http://updates/x", "", ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseS3Url(c.text);
        ASSERT_EQ(parsed.has_value(), !c.bucket.empty()) << c.text;
        if (!parsed) {
            EXPECT_EQ(parsed.error().description.find('\n'), std::string::npos) << c.text;
            EXPECT_EQ(parsed.error().kind, Error::Kind::refused) << c.text;
            continue;
        }
        EXPECT_EQ(parsed->bucket, c.bucket) << c.text;
        EXPECT_EQ(parsed->prefix, c.prefix) << c.text;
    }

    const S3Location games{"updates", "games/space"};
    EXPECT_EQ(games.key("js/app.js"), "games/space/js/app.js");
    EXPECT_EQ((S3Location{"updates", ""}.key("js/app.js")), "js/app.js");
    EXPECT_EQ(games.text(), "s3://updates/games/space");
    EXPECT_EQ(
        objectUrl("http://127.0.0.1:9000", games, "games/space/a b+c~.js",
                  "partNumber=1&uploadId=x%2By"),
        "http://127.0.0.1:9000/updates/games/space/a%20b%2Bc~.js?partNumber=1&uploadId=x%2By");
    EXPECT_EQ(folderUrl("https://cdn.example.com", games),
              "https://cdn.example.com/updates/games/space");
    EXPECT_EQ(uriEncode("a/b=c&d\xC3\xA9", false), "a%2Fb%3Dc%26d%C3%A9");
}

TEST(S3Location, Endpoints) {
    EXPECT_EQ(parseEndpoint("http://127.0.0.1:9000/"), "http://127.0.0.1:9000");
    EXPECT_EQ(parseEndpoint("https://storage.example.com/s3"), "https://storage.example.com/s3");
    for (const char* wrong : {"127.0.0.1:9000", "ftp://host", "http://", "http:///x",
                              "http://key:secret@host", "http://host/?x=1", "http://host/#a"}) {
        const auto parsed = parseEndpoint(wrong);
        EXPECT_FALSE(parsed) << wrong;
        if (!parsed) {
            EXPECT_EQ(parsed.error().kind, Error::Kind::refused) << wrong;
        }
    }
    EXPECT_EQ(defaultEndpoint("eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
}

// Plain http carries the access key id, the session token and every file readable on the
// way: it may only stay on this machine, unless the studio says otherwise.
TEST(Options, PlainHttpEndpointsStayOnThisMachineUnlessAskedFor) {
    struct Case {
        std::string endpoint;
        bool taken; // without --insecure-endpoint
    };
    const Case cases[] = {
        {"https://storage.example.com", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:9000/s3", true},
        {"http://127.200.3.4:9000", true}, // all of 127.0.0.0/8
        {"http://localhost", true},
        {"http://LocalHost:9000", true},
        {"http://[::1]", true},
        {"http://[::1]:9000", true},
        {"http://[0:0:0:0:0:0:0:1]:9000", true},
        {"http://example.invalid", false},
        {"http://example.invalid:9000", false},
        {"http://10.0.0.1:9000", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.1.example.com", false},
        {"http://localhost.example.com", false},
        {"http://127.1", false}, // loopback to a library that reads it so; not written so
        {"http://2130706433", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://[::2]", false},
        {"http://[::1]evil.example", false},
    };
    using Args = std::vector<std::string_view>;
    for (const Case& c : cases) {
        for (const bool insecure : {false, true}) {
            Args publish{"game", "s3://updates", "--version", "1", "--endpoint", c.endpoint};
            Args check{"--check", "s3://updates", "--endpoint", c.endpoint};
            if (insecure) {
                publish.push_back("--insecure-endpoint");
                check.push_back("--insecure-endpoint");
            }
            const bool taken = c.taken || insecure;
            for (const Args& args : {publish, check}) {
                const auto parsed = parseArguments(args);
                EXPECT_EQ(parsed.has_value(), taken) << c.endpoint << " " << args.front()
                                                     << (insecure ? " --insecure-endpoint" : "");
                if (!parsed) {
                    EXPECT_NE(parsed.error().description.find("--insecure-endpoint"),
                              std::string::npos)
                        << parsed.error().description;
                    EXPECT_EQ(parsed.error().kind, Error::Kind::refused);
                }
            }
        }
    }
    // It goes with a bucket's endpoint only.
    EXPECT_FALSE(parseArguments(Args{"game", "out", "--version", "1", "--insecure-endpoint"}));
    EXPECT_FALSE(parseArguments(Args{"--check", "http://x", "--insecure-endpoint"}));
}

TEST(S3Credentials, FromTheEnvironmentNamingWhatIsMissing) {
    using Variables = std::map<std::string, std::string>;
    const Variables all = {{"AWS_ACCESS_KEY_ID", "AKID"},
                           {"AWS_SECRET_ACCESS_KEY", "s3cr3t"},
                           {"AWS_SESSION_TOKEN", "token"},
                           {"AWS_REGION", "eu-west-1"}};
    const auto from = [](Variables variables, std::string_view region) {
        return credentialsFrom(
            [variables](const std::string& name) -> std::optional<std::string> {
                const auto found = variables.find(name);
                if (found == variables.end())
                    return std::nullopt;
                return found->second;
            },
            region);
    };
    const auto full = from(all, "");
    ASSERT_TRUE(full) << full.error().description;
    EXPECT_EQ(full->accessKeyId, "AKID");
    EXPECT_EQ(full->secretAccessKey.reveal(), "s3cr3t");
    EXPECT_EQ(full->sessionToken, "token");
    EXPECT_EQ(full->region, "eu-west-1");
    EXPECT_EQ(from(all, "us-east-2")->region, "us-east-2"); // --region wins

    struct Case {
        std::vector<std::string> unset;
        std::string_view region;
        std::string missing; // "" when it succeeds
    };
    const Case cases[] = {
        {{"AWS_SESSION_TOKEN"}, "", ""},
        {{"AWS_REGION"}, "eu-west-1", ""},
        {{"AWS_SECRET_ACCESS_KEY"}, "", "AWS_SECRET_ACCESS_KEY is not set"},
        {{"AWS_REGION"}, "", "AWS_REGION is not set"},
        {{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"},
         "",
         "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_REGION are not set"},
    };
    for (const Case& c : cases) {
        Variables variables = all;
        for (const std::string& name : c.unset)
            variables.erase(name);
        const auto got = from(variables, c.region);
        ASSERT_EQ(got.has_value(), c.missing.empty()) << c.unset.front();
        if (got)
            continue;
        EXPECT_TRUE(got.error().description.starts_with(c.missing)) << got.error().description;
        EXPECT_EQ(got.error().description.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(got.error().kind, Error::Kind::refused) << got.error().description;
        // Set but empty counts as missing.
        variables = all;
        for (const std::string& name : c.unset)
            variables[name] = "";
        EXPECT_FALSE(from(variables, c.region)) << c.unset.front();
    }
}

TEST(S3Protocol, PartsOfLargeFiles) {
    constexpr std::uint64_t MiB = mebibyte;
    EXPECT_FALSE(needsMultipart(64 * MiB - 1));
    EXPECT_TRUE(needsMultipart(64 * MiB));

    EXPECT_EQ(
        planParts(64 * MiB),
        (std::vector<PartRange>{
            {0, 16 * MiB}, {16 * MiB, 16 * MiB}, {32 * MiB, 16 * MiB}, {48 * MiB, 16 * MiB}}));
    const auto odd = planParts(64 * MiB + 3);
    ASSERT_EQ(odd.size(), 5u);
    EXPECT_EQ(odd.back(), (PartRange{64 * MiB, 3}));

    // Past 10000 parts of 16 MiB the parts grow by whole mebibytes, and still cover the file.
    const std::uint64_t sizes[] = {16 * MiB * maxParts, 16 * MiB * maxParts + 1,
                                   5 * 1024 * 1024 * MiB};
    for (const std::uint64_t size : sizes) {
        const auto parts = planParts(size);
        EXPECT_LE(parts.size(), maxParts) << size;
        EXPECT_EQ(parts.front().length % MiB, 0u) << size;
        std::uint64_t covered = 0;
        for (const PartRange& part : parts) {
            EXPECT_EQ(part.offset, covered) << size;
            covered += part.length;
        }
        EXPECT_EQ(covered, size);
    }
}

TEST(S3Protocol, ReadingTheStoresAnswers) {
    const std::string created = R"(<?xml version="1.0" encoding="UTF-8"?>
<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>VXBs.b2Fk&amp;SUQ&#x3D;</UploadId></InitiateMultipartUploadResult>)";
    EXPECT_EQ(xmlElement(created, "UploadId"), "VXBs.b2Fk&SUQ=");
    EXPECT_EQ(xmlElement(created, "Missing"), std::nullopt);
    EXPECT_EQ(xmlElement("<A>&#233;&bogus;</A>", "A"), "\xC3\xA9&bogus;");

    EXPECT_EQ(completeMultipartBody(std::vector<std::string>{"\"e1\"", "\"e2\""}),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;"
              "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag></Part>"
              "</CompleteMultipartUpload>");

    struct Case {
        long status;
        std::string body;
        std::string line;
        bool retry;
    };
    const Case cases[] = {
        {403,
         "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated "
         "does not match.</Message><StringToSign>AWS4-HMAC-SHA256\n...</StringToSign></Error>",
         "HTTP 403 SignatureDoesNotMatch: The request signature we calculated does not match. "
         "(check AWS_SECRET_ACCESS_KEY)",
         false},
        {403, "<Error><Code>InvalidAccessKeyId</Code><Message>m</Message></Error>",
         "HTTP 403 InvalidAccessKeyId: m (check AWS_ACCESS_KEY_ID)", false},
        {400, "<Error><Code>ExpiredToken</Code></Error>",
         "HTTP 400 ExpiredToken (check AWS_SESSION_TOKEN)", false},
        {404, "<Error><Code>NoSuchBucket</Code><Message>x\ny</Message></Error>",
         "HTTP 404 NoSuchBucket: x\\x0Ay (check the bucket's name)", false},
        {503, "<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>",
         "HTTP 503 SlowDown: Reduce your request rate.", true},
        {400, "<Error><Code>RequestTimeout</Code></Error>", "HTTP 400 RequestTimeout", true},
        {502, "<html>bad gateway</html>", "HTTP 502", true},
        {429, "", "HTTP 429", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeRefusal(c.status, c.body), c.line) << c.body;
        EXPECT_EQ(worthRetrying(c.status, c.body), c.retry) << c.body;
    }
}

TEST(UploadChoice, OnlyWhatDiffersFromThePublishedVersionOrIsInDoubt) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::vector<std::string> relatives = {"same.js", "changed.js", "new.js", "doubt.js"};
    const std::vector<std::string> digests = {a, b, a, a};
    Published published;
    EXPECT_EQ(chooseUploads(relatives, digests, published),
              (std::vector<std::size_t>{0, 1, 2, 3})); // nothing published: all

    published.manifest =
        release::Manifest{"1", {{"/same.js", a}, {"/changed.js", a}, {"/doubt.js", a}}};
    published.pending = {"doubt.js", "gone.js"};
    EXPECT_EQ(chooseUploads(relatives, digests, published), (std::vector<std::size_t>{1, 2, 3}));

    EXPECT_EQ(parsePending(pendingText({"a.js", "b/c.png"})),
              (std::set<std::string>{"a.js", "b/c.png"}));
    for (const char* wrong : {"", "[]", "{\"files\":3}", "{\"files\":[1]}", "{\"x\":[]}"})
        EXPECT_EQ(parsePending(wrong), std::nullopt) << wrong;
}

TEST(Options, BucketCommandLines) {
    using Args = std::vector<std::string_view>;
    const auto publish = parseArguments(Args{"game", "s3://updates/space/", "--version", "2",
                                             "--endpoint=http://127.0.0.1:9000/", "--region",
                                             "eu-west-1", "--jobs", "3"});
    ASSERT_TRUE(publish) << publish.error().description;
    const auto& options = std::get<PublishOptions>(*publish);
    ASSERT_TRUE(options.bucket);
    EXPECT_EQ(options.bucket->text(), "s3://updates/space");
    EXPECT_EQ(options.outDir, "");
    EXPECT_EQ(options.store.endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(options.store.region, "eu-west-1");
    EXPECT_EQ(options.jobs, 3u);
    EXPECT_EQ(
        std::get<PublishOptions>(*parseArguments(Args{"g", "s3://abc", "--version", "1"})).jobs,
        8u);

    const auto check = parseArguments(Args{"--check", "s3://updates/space", "--region", "r"});
    ASSERT_TRUE(check) << check.error().description;
    EXPECT_EQ(std::get<CheckOptions>(*check).bucket->prefix, "space");

    const Args wrong[] = {
        {"game", "out", "--version", "1", "--endpoint", "http://x"}, // not a bucket
        {"game", "out", "--version", "1", "--jobs", "2"},
        {"game", "s3://updates", "--version", "1", "--jobs", "0"},
        {"game", "s3://updates", "--version", "1", "--jobs", "65"},
        {"game", "s3://updates", "--version", "1", "--jobs", "2x"},
        {"game", "s3://updates", "--version", "1", "--endpoint", "updates.example.com"},
        {"game", "s3://updates", "--version", "1", "--region", "a/b"},
        {"game", "s3://updates", "--version", "1", "--region", "r", "--region", "r"},
        {"game", "s3://UP", "--version", "1"},
        {"--check", "http://x", "--region", "r"},
        {"--check", "s3://updates", "--jobs", "2"},
    };
    for (const Args& args : wrong) {
        std::string joined;
        for (const auto arg : args)
            joined += std::string(arg) + " ";
        const auto parsed = parseArguments(args);
        EXPECT_FALSE(parsed) << joined;
        if (!parsed) {
            EXPECT_EQ(parsed.error().description.find('\n'), std::string::npos) << joined;
            EXPECT_EQ(parsed.error().kind, Error::Kind::refused) << joined;
        }
    }
}

} // namespace
} // namespace vantorix::publish
