#include "release/manifest.hpp"

#include "release/quoted.hpp"

#include <algorithm>
#include <istream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace vantorix::release {
namespace {

using Json = nlohmann::json;

bool isAsciiAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Collects "version" and "files" from the event stream of the JSON parser, without building a
// tree of the members it ignores. A document that parses but breaks a rule is still read to
// its end, so that the refusal can name every entry at fault; only a document that is not a
// JSON object stops the parse.
class Reader final : public nlohmann::json_sax<Json> {
  public:
    std::expected<Manifest, Error> result(std::size_t namedRefusals);

    bool null() override { return value(Kind::other); }
    bool boolean(bool) override { return value(Kind::other); }
    bool number_integer(number_integer_t) override { return value(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
    bool binary(binary_t&) override { return value(Kind::other); }
    bool string(string_t& text) override {
        if (inFiles()) {
            notStrings_.erase(key_);
            // Copies sized to fit: the parser's own buffers grow by doubling, and a digest
            // moved out of one would keep room for 120 characters. Every byte per entry
            // counts when a manifest lists a million files.
            files_.insert_or_assign(std::string(key_), std::string(text));
            return true;
        }
        if (atTop() && key_ == "version") {
            version_ = std::move(text);
            return true;
        }
        if (atTop() && key_ == "objects") {
            objects_ = std::move(text);
            return true;
        }
        return value(Kind::other);
    }

    bool start_object(std::size_t) override {
        if (!value(Kind::object))
            return false;
        frames_.push_back(Frame{atTop() && key_ == "files", {}});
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
        // The files object keeps its names in files_ and notStrings_; every other object in
        // a set.
        Frame& frame = frames_.back();
        repeated_ = repeated_ || (frame.files ? files_.contains(name) || notStrings_.contains(name)
                                              : !frame.names.insert(name).second);
        key_.assign(name); // into the room key_ already has
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        // The parser counts the bytes it has read, the offending one included.
        syntaxError_ = "version.json is not valid JSON at byte offset " +
                       std::to_string(position > 0 ? position - 1 : 0) + ": " +
                       parserMessage(error.what());
        return false;
    }

    // Why the parse stopped early: a syntax error, or a document that is not an object.
    Error stopped() const {
        if (syntaxError_.empty())
            return {Error::Kind::malformed, "version.json is not a JSON object"};
        return {Error::Kind::notJson, syntaxError_};
    }

  private:
    enum class Kind { object, other };

    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
    // without what the offset already says.
    static std::string parserMessage(std::string_view what) {
        if (const auto column = what.find(", column "); column != std::string_view::npos)
            if (const auto colon = what.find(": ", column); colon != std::string_view::npos)
                return std::string(what.substr(colon + 2));
        return std::string(what);
    }
    // One open object or array.
    struct Frame {
        bool files;                  // the "files" object
        std::set<std::string> names; // member names seen so far, in any other object
    };

    bool atTop() const { return frames_.size() == 1; }
    bool inFiles() const { return frames_.size() == 2 && frames_.back().files; }

    // Any value other than a string or the files object: notes what is wrong with it where it
    // stands. False only for a document that is not an object.
    bool value(Kind kind) {
        if (frames_.empty())
            return kind == Kind::object && !done_; // the document must be an object
        if (inFiles()) {
            // Every value in "files" must be a string. A repeated name counts with its last
            // value, as in any reader that keeps the last.
            files_.erase(key_);
            notStrings_.insert(key_);
        } else if (atTop() && key_ == "version") {
            version_.reset(); // "version" must be a string
        } else if (atTop() && key_ == "objects") {
            objects_ = std::string(1, '\0'); // a string, or it is refused
        } else if (atTop() && key_ == "files") {
            // "files" must be an object; when the name repeats, the last one counts.
            files_.clear();
            notStrings_.clear();
            filesObject_ = kind == Kind::object;
        }
        return true; // anything else is ignored
    }

    bool close() {
        frames_.pop_back();
        done_ = frames_.empty();
        return true;
    }

    std::vector<Frame> frames_;
    std::string key_;
    std::optional<std::string> version_;
    std::optional<std::string> objects_;
    std::map<std::string, std::string> files_; // the string values of "files"
    std::set<std::string> notStrings_;         // names in "files" whose value is not a string
    bool filesObject_ = false;                 // "files" was seen, and is an object
    bool repeated_ = false;                    // some object repeats a member name
    bool done_ = false;
    std::string syntaxError_;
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

bool validObjectFolder(std::string_view folder) {
    // As a path of the entry rules once a "/" is put in front, with a "/" at the end and none
    // twice in a row.
    return folder.size() >= 2 && folder.back() == '/' &&
           folder.find("//") == std::string_view::npos &&
           validPath("/" + std::string(folder.substr(0, folder.size() - 1)));
}

std::string objectPath(std::string_view folder, std::string_view digest) {
    return std::string(folder) + std::string(digest.substr(0, 2)) + "/" + std::string(digest);
}

std::expected<Manifest, Error> Reader::result(std::size_t namedRefusals) {
    // Each entry at fault, in the order of its name: the two sorted sets of names merged, and
    // only as many kept as are named.
    std::string reason;
    std::size_t refused = 0;
    const auto refuse = [&](const std::string& path, const std::string& fault) {
        if (refused++ < namedRefusals)
            // Every string the parser passes on is UTF-8 already.
            reason += (reason.empty() ? "" : "\n") + ("refused entry " + quoted(path, true)) +
                      ": " + fault;
    };
    auto notString = notStrings_.begin();
    for (const auto& [path, digest] : files_) {
        for (; notString != notStrings_.end() && *notString < path; ++notString)
            refuse(*notString, "not a string");
        if (!validEntry(path, digest))
            refuse(path, quoted(digest, true));
    }
    for (; notString != notStrings_.end(); ++notString)
        refuse(*notString, "not a string");
    if (refused > 0) {
        if (refused > namedRefusals)
            reason += (reason.empty() ? "" : "\n") + std::string("and ") +
                      std::to_string(refused - namedRefusals) + " more refused entries";
        return std::unexpected(Error{Error::Kind::refusedEntries, std::move(reason)});
    }
    if (repeated_ || !version_ || !filesObject_)
        return std::unexpected(Error{Error::Kind::malformed,
                                     "version.json needs a string \"version\" and an object "
                                     "\"files\" of strings, with no member name repeated"});
    if (objects_ && !validObjectFolder(*objects_))
        return std::unexpected(Error{Error::Kind::malformed,
                                     "version.json's \"objects\" must name a relative folder "
                                     "that ends in \"/\", such as \"objects/\""});
    Manifest manifest{std::move(*version_), std::move(files_)};
    manifest.objects = objects_.value_or("");
    return manifest;
}

namespace {

// `parse` runs the parser over the document with the reader it is given.
template <typename Parse>
std::expected<Manifest, Error> read(Parse parse, std::size_t namedRefusals) {
    Reader reader;
    bool parsed = false;
    try {
        parsed = parse(reader);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed)
        return std::unexpected(reader.stopped());
    return reader.result(namedRefusals);
}

} // namespace

std::expected<Manifest, Error> parseManifest(std::string_view body, std::size_t namedRefusals) {
    return read(
        [&](Reader& reader) {
            return Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
        },
        namedRefusals);
}

std::expected<Manifest, Error> parseManifest(std::istream& body, std::size_t namedRefusals) {
    return read(
        [&](Reader& reader) {
            return Json::sax_parse(body, &reader, Json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
        },
        namedRefusals);
}

} // namespace vantorix::release
