// An S3-compatible store on loopback for the tests: s3rver from npm behind the verifying proxy
// of tests/support/s3_server.js, with its data in a temporary folder of its own.
#pragma once

#include "run.hpp"
#include "temp_folder.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorix::test {

class S3Server {
  public:
    struct Options {
        std::string bucket = "updates";
        int holdPart = 0; // hold every UploadPart numbered this or more, unanswered
        int failPart = 0; // answer the UploadPart numbered this with 500 every time
        // Anyone may GET the objects through endpoint() without signing, as launchers read a
        // public bucket; signed requests are checked all the same.
        bool publicRead = false;
        // DeleteObjects keeps every key that contains this text, answering AccessDenied for it.
        std::string refuseDelete;
    };

    // The keys the proxy takes: the variables a publish is run with.
    static constexpr const char* accessKey = "AKIDVANTORIXTEST";
    static constexpr const char* secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYsecretKEY";
    static constexpr const char* sessionToken = "FwoGZXIvYXdzEXAMPLEtoken";
    static constexpr const char* region = "test-region-1";

    // A running store, or nothing when node or s3rver cannot be had (and why, in `why`).
    static std::unique_ptr<S3Server> start(const Options& options, std::string& why);
    ~S3Server();
    S3Server(const S3Server&) = delete;
    S3Server& operator=(const S3Server&) = delete;

    // The proxy, which checks every request's signature: what vantorix-publish talks to.
    std::string endpoint() const;
    // s3rver itself, which asks for no signature: the bucket as a public web host serves it.
    std::string publicEndpoint() const;
    const std::string& bucket() const { return options_.bucket; }
    // The environment a publish to this store runs with.
    EnvironmentChanges credentials() const;

    // Every request the proxy has seen so far, one JSON object each, in order.
    std::vector<nlohmann::json> requests() const;
    // Waits until `holds` is true of the requests seen; false at the deadline.
    bool waitForRequests(const std::function<bool(const std::vector<nlohmann::json>&)>& holds,
                         std::chrono::milliseconds timeout) const;
    // Multipart uploads opened and neither completed nor aborted.
    std::size_t openUploads() const;

    struct Object {
        long status = 0;
        std::string body;
        std::map<std::string, std::string> headers; // names in lower case
        // One header's value; empty when it was not sent.
        std::string header(const std::string& name) const {
            const auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
    };
    // An object as a launcher or a CDN fetches it: a plain GET of the public address.
    Object get(const std::string& key) const;

  private:
    explicit S3Server(Options options) : options_(std::move(options)) {}

    Options options_;
    TempFolder folder_;
    pid_t pid_ = -1;
    std::uint16_t s3rverPort_ = 0;
    std::uint16_t proxyPort_ = 0;
};

} // namespace vantorix::test
