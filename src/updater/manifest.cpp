// Kept free of std::expected and of any I/O: the fuzzer builds this file with clang 14.
#include "updater/manifest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace vantorix::updater {
namespace {

using Json = nlohmann::json;

bool isAsciiAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Collects "version" and "files" from the event stream of the JSON parser, without building a
// tree of the members it ignores. Returning false stops the parse and voids the document.
class Reader final : public nlohmann::json_sax<Json> {
  public:
    std::optional<Manifest> result() {
        if (!done_ || !version_ || !filesSeen_)
            return std::nullopt;
        return Manifest{std::move(*version_), std::move(files_)};
    }

    bool null() override { return value(Kind::other); }
    bool boolean(bool) override { return value(Kind::other); }
    bool number_integer(number_integer_t) override { return value(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
    bool binary(binary_t&) override { return value(Kind::other); }
    bool string(string_t& text) override {
        if (inFiles()) {
            files_.emplace(std::move(key_), std::move(text));
            return true;
        }
        if (atTop() && key_ == "version") {
            version_ = std::move(text);
            return true;
        }
        return value(Kind::other);
    }

    bool start_object(std::size_t) override {
        if (!value(Kind::object))
            return false;
        const bool isFiles = atTop() && key_ == "files";
        frames_.push_back(Frame{isFiles, {}});
        filesSeen_ = filesSeen_ || isFiles;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (!value(Kind::other))
            return false;
        frames_.push_back(Frame{false, {}});
        return true;
    }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // The files object keeps its names in files_ itself; every other object in a set.
        Frame& frame = frames_.back();
        const bool repeated =
            frame.files ? files_.contains(name) : !frame.names.insert(name).second;
        if (repeated)
            return false;
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Kind { object, other };
    // One open object or array.
    struct Frame {
        bool files;                  // the "files" object
        std::set<std::string> names; // member names seen so far, in any other object
    };

    bool atTop() const { return frames_.size() == 1; }
    bool inFiles() const { return frames_.size() == 2 && frames_.back().files; }

    // Any value other than a string or the files object: checks where it may stand.
    bool value(Kind kind) {
        if (frames_.empty())
            return kind == Kind::object && !done_; // the document must be an object
        if (inFiles())
            return false; // every value in "files" must be a string
        if (atTop() && key_ == "version")
            return false; // "version" must be a string
        if (atTop() && key_ == "files" && kind != Kind::object)
            return false; // "files" must be an object
        return true;      // anything else is ignored
    }

    bool close() {
        frames_.pop_back();
        done_ = frames_.empty();
        return true;
    }

    std::vector<Frame> frames_;
    std::string key_;
    std::optional<std::string> version_;
    std::map<std::string, std::string> files_;
    bool filesSeen_ = false;
    bool done_ = false;
};

bool validPath(std::string_view path) {
    if (path.find("..") != std::string_view::npos) // rule 1
        return false;
    if (path.find("/.") != std::string_view::npos) // rule 2
        return false;
    // Rule 3, spelled out rather than given to a regex engine: an engine's "$" may also match
    // before a final line end, and this must hold for every byte of the path.
    auto first = [](char c) { return isAsciiAlphanumeric(c) || c == '_' || c == '-'; };
    auto rest = [&](char c) { return first(c) || c == '.' || c == '/'; };
    return path.size() >= 2 && path[0] == '/' && first(path[1]) &&
           std::all_of(path.begin() + 2, path.end(), rest);
}

bool validDigest(std::string_view digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), isHexDigit); // 4, 5
}

} // namespace

bool validEntry(std::string_view path, std::string_view digest) {
    return validPath(path) && validDigest(digest);
}

std::optional<Manifest> parseManifest(std::string_view body) {
    Reader reader;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed)
        return std::nullopt;
    auto manifest = reader.result();
    if (!manifest)
        return std::nullopt;
    for (const auto& [path, digest] : manifest->files)
        if (!validEntry(path, digest))
            return std::nullopt;
    return manifest;
}

} // namespace vantorix::updater
