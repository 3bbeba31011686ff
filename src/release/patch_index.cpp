#include "release/patch_index.hpp"

#include "release/digest.hpp"

#include "release/quoted.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace vantorix::release {
namespace {

using Json = nlohmann::json;

bool plainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

bool lowerHex(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "objects/ab/ab12...": a patch stored under its own digest, in the folder of its first two
// hex digits.
bool patchObject(std::string_view url) {
    constexpr std::string_view folder = "objects/";
    if (!url.starts_with(folder))
        return false;
    const std::string_view rest = url.substr(folder.size());
    return rest.size() == 2 + 1 + 64 && rest[2] == '/' && lowerHex(rest.substr(3)) &&
           rest.substr(0, 2) == rest.substr(3, 2);
}

bool validSize(const std::optional<std::uint64_t>& size) {
    return size && *size > 0 && *size <= maxPatchedSize;
}

// The members of one entry as read so far; a member of another type than its own reads as
// absent, and a later one with the same name replaces an earlier one.
struct EntryMembers {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> sha256;
    std::optional<std::string> url;
    std::optional<std::uint64_t> size;
    bool targetSizeGiven = false;
    std::optional<std::uint64_t> targetSize;
};

// Why the entry is refused; empty when it is a patch.
std::string entryFault(const EntryMembers& members) {
    for (const auto& [name, value] :
         {std::pair{"from", &members.from}, {"to", &members.to}, {"sha256", &members.sha256}})
        if (!*value || !isDigestText(**value))
            return std::string("an entry's \"") + name + "\" is not a digest";
    if (!members.url || !validPatchUrl(*members.url))
        return "an entry's \"url\" is not a patch under " + std::string(patchFolder);
    if (!validSize(members.size))
        return "an entry's \"size\" is out of range";
    if (members.targetSizeGiven && !validSize(members.targetSize))
        return "an entry's \"targetSize\" is out of range";
    if (*members.from == *members.to)
        return "an entry leads from a digest to itself";
    return {};
}

// One path of "files": its patches, or the first fault found in them.
struct Listed {
    std::vector<PatchEntry> patches;
    std::optional<Error> fault;
};

Error malformed(std::string description) {
    return {Error::Kind::malformed, std::move(description)};
}

Error notForManifest(std::string description) {
    return {Error::Kind::notForManifest, std::move(description)};
}

Error tooLarge(std::string description) {
    return {Error::Kind::tooLarge, std::move(description)};
}

// Reads the index as the parser meets its pieces (nlohmann's SAX interface), keeping only the
// entries of the paths it lists: a document of millions of empty objects costs no more memory
// than a small one. Members it does not read are passed over by counting their depth. Faults
// are kept, not reported at once, so that the reason is the one a reader of the whole tree
// would give: the top members come in any order, and paths are judged in byte order.
class IndexReader {
  public:
    explicit IndexReader(const Manifest& manifest) : manifest_(manifest) {}

    std::expected<PatchIndex, Error> finish(bool parsed) {
        if (refusal_)
            return std::unexpected(std::move(*refusal_));
        if (!parsed)
            return std::unexpected(malformed("not a JSON object"));
        if (!version_)
            return std::unexpected(malformed("no \"version\""));
        if (*version_ != manifest_.version)
            return std::unexpected(notForManifest("made for version " + quoted(*version_, true) +
                                                  ", not " + quoted(manifest_.version, true)));
        if (!filesGiven_)
            return std::unexpected(malformed("no \"files\" object"));
        PatchIndex index{manifest_.version, {}};
        for (auto& [path, listed] : listed_) {
            if (listed.fault)
                return std::unexpected(std::move(*listed.fault));
            index.files.emplace(path, std::move(listed.patches));
        }
        return index;
    }

    // The parser's events. Each returns false to end the reading.
    bool null() { return scalar(Scalar{}); }
    bool boolean(bool) { return scalar(Scalar{}); }
    bool number_integer(Json::number_integer_t) { return scalar(Scalar{}); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Scalar{nullptr, value}); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Scalar{}); }
    bool string(Json::string_t& value) { return scalar(Scalar{&value, std::nullopt}); }
    bool binary(Json::binary_t&) { return scalar(Scalar{}); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name);
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  private:
    // Where the next value belongs.
    enum class Place {
        document, // the document itself, before its first value
        top,      // a member of the top object
        files,    // the list of patches of the path in `path_`
        patches,  // an entry of that list
        entry,    // a member of that entry, named by `name_`
        done,     // after the top object
    };
    // A value that is no container: the text of a string, the number of an unsigned one.
    struct Scalar {
        std::string* text = nullptr;
        std::optional<std::uint64_t> number;
    };

    bool scalar(const Scalar& value);
    bool open(bool object);
    bool close();
    // Passes over the container just opened, whatever it holds.
    void skip() { skipping_ = depth_; }
    bool refuse(Error why) {
        refusal_ = std::move(why);
        return false;
    }
    // A fault in one of the entries of the path being read.
    void fault(std::string why) {
        if (!path_->fault)
            path_->fault = malformed(std::move(why) + " (" + quoted(pathName_, true) + ")");
    }
    // Stores a member of the entry being read.
    void member(const Scalar& value);

    const Manifest& manifest_;
    Place place_ = Place::document;
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0; // the depth of the container passed over; 0 when none is
    std::string name_;         // of the member whose value comes next
    std::optional<std::string> version_;
    bool filesGiven_ = false;
    std::map<std::string, Listed> listed_;
    Listed* path_ = nullptr; // the path whose patches are being read
    std::string pathName_;
    EntryMembers entry_;
    std::size_t paths_ = 0;
    std::size_t patches_ = 0;
    std::optional<Error> refusal_; // what ended the reading early
};

bool IndexReader::key(Json::string_t& name) {
    if (skipping_ > 0)
        return true;
    if (place_ != Place::files) {
        name_ = std::move(name);
        return true;
    }
    if (++paths_ > maxIndexPaths)
        return refuse(tooLarge("lists more than " + std::to_string(maxIndexPaths) + " files"));
    // A path given again replaces what it had.
    path_ = &(listed_[name] = Listed{});
    pathName_ = std::move(name);
    if (!manifest_.files.contains(pathName_))
        path_->fault =
            notForManifest("names a path the manifest does not list: " + quoted(pathName_, true));
    return true;
}

bool IndexReader::scalar(const Scalar& value) {
    if (skipping_ > 0)
        return true;
    switch (place_) {
    case Place::document:
        return refuse(malformed("not a JSON object"));
    case Place::top:
        if (name_ == "version")
            version_ = value.text ? std::optional(*value.text) : std::nullopt;
        else if (name_ == "files")
            filesGiven_ = false;
        return true;
    case Place::files:
        if (!path_->fault)
            path_->fault =
                malformed("the patches of " + quoted(pathName_, true) + " are not a list");
        return true;
    case Place::patches:
        if (++patches_ > maxIndexPatches)
            return refuse(
                tooLarge("lists more than " + std::to_string(maxIndexPatches) + " patches"));
        fault("an entry is not an object");
        return true;
    case Place::entry:
        member(value);
        return true;
    case Place::done:
        return true; // the parser refuses anything after the top object itself
    }
    return true;
}

void IndexReader::member(const Scalar& value) {
    const auto text = [&] { return value.text ? std::optional(*value.text) : std::nullopt; };
    if (name_ == "from")
        entry_.from = text();
    else if (name_ == "to")
        entry_.to = text();
    else if (name_ == "sha256")
        entry_.sha256 = text();
    else if (name_ == "url")
        entry_.url = text();
    else if (name_ == "size")
        entry_.size = value.number;
    else if (name_ == "targetSize") {
        entry_.targetSizeGiven = true;
        entry_.targetSize = value.number;
    }
}

bool IndexReader::open(bool object) {
    if (++depth_ > maxIndexDepth)
        return refuse(tooLarge("nested deeper than " + std::to_string(maxIndexDepth) + " levels"));
    if (skipping_ > 0)
        return true;
    switch (place_) {
    case Place::document:
        if (!object)
            return refuse(malformed("not a JSON object"));
        place_ = Place::top;
        return true;
    case Place::top:
        if (name_ == "files" && object) {
            // A second "files" replaces the first.
            filesGiven_ = true;
            listed_.clear();
            place_ = Place::files;
            return true;
        }
        if (name_ == "version")
            version_.reset();
        else if (name_ == "files")
            filesGiven_ = false;
        skip();
        return true;
    case Place::files:
        if (!object && !path_->fault) {
            place_ = Place::patches;
            return true;
        }
        if (!path_->fault)
            path_->fault =
                malformed("the patches of " + quoted(pathName_, true) + " are not a list");
        skip();
        return true;
    case Place::patches:
        if (++patches_ > maxIndexPatches)
            return refuse(
                tooLarge("lists more than " + std::to_string(maxIndexPatches) + " patches"));
        if (object && !path_->fault) {
            entry_ = EntryMembers{};
            place_ = Place::entry;
            return true;
        }
        fault("an entry is not an object");
        skip();
        return true;
    case Place::entry:
        member(Scalar{}); // a container is no value an entry's member may have
        skip();
        return true;
    case Place::done:
        return true;
    }
    return true;
}

bool IndexReader::close() {
    const std::size_t closing = depth_--;
    if (skipping_ > 0) {
        if (closing == skipping_)
            skipping_ = 0;
        return true;
    }
    switch (place_) {
    case Place::top:
        place_ = Place::done;
        return true;
    case Place::files:
        place_ = Place::top;
        return true;
    case Place::patches:
        place_ = Place::files;
        return true;
    case Place::entry: {
        place_ = Place::patches;
        if (std::string why = entryFault(entry_); !why.empty()) {
            fault(std::move(why));
            return true;
        }
        if (*entry_.to != manifest_.files.at(pathName_)) {
            path_->fault = notForManifest("a patch of " + quoted(pathName_, true) +
                                          " leads to another digest than the manifest's");
            return true;
        }
        path_->patches.push_back(PatchEntry{std::move(*entry_.from), std::move(*entry_.to),
                                            std::move(*entry_.url), *entry_.size,
                                            std::move(*entry_.sha256), entry_.targetSize});
        return true;
    }
    case Place::document:
    case Place::done:
        return true;
    }
    return true;
}

} // namespace

const PatchEntry* PatchIndex::find(const std::string& path, std::string_view from) const {
    const auto found = files.find(path);
    if (found == files.end())
        return nullptr;
    for (const PatchEntry& entry : found->second)
        if (entry.from == from)
            return &entry;
    return nullptr;
}

bool validPatchUrl(std::string_view url) {
    if (patchObject(url))
        return true;
    const std::string prefix = std::string(patchFolder) + "/";
    if (!url.starts_with(prefix) || url.size() == prefix.size())
        return false;
    std::string_view rest = url.substr(prefix.size());
    while (true) {
        const auto slash = rest.find('/');
        if (!plainName(rest.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest = rest.substr(slash + 1);
    }
}

std::expected<PatchIndex, Error> parsePatchIndex(std::string_view text, const Manifest& manifest) {
    IndexReader reader(manifest);
    const bool parsed = Json::sax_parse(text, &reader);
    return reader.finish(parsed);
}

} // namespace vantorix::release
