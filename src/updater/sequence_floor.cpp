/*
 * Turns the text of the sequence record into SequenceFloors and back, and folds a newly installed
 * release into it. parseSequenceFloors yields either a bare number or per-key entries, not both;
 * raise moves the first form to the second, and sequenceFloorsText writes whichever it finds. No
 * file is touched here.
 */
#include "updater/sequence_floor.hpp"

#include <algorithm>
#include <charconv>

namespace vantorix::updater {
namespace {

bool isKeyId(std::string_view text) {
    return text.size() == 16 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A whole decimal number and nothing else; from_chars alone takes no sign but would stop
// at the first other character.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A number past 64 bits sets the error too, so it is refused rather than clipped.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

} // namespace

bool SequenceFloors::raise(const std::string& key, std::uint64_t sequence) {
    // The bare number was passed by this release; it now belongs to the key that signed it.
    const std::uint64_t reached = std::max(sequence, unkeyed.value_or(0));
    const bool hadUnkeyed = unkeyed.has_value();
    unkeyed.reset();
    auto [entry, added] = byKey.try_emplace(key, reached);
    if (added)
        return true;
    // The key's floor never drops, yet losing the bare number changes the record: with 9 unkeyed
    // and the key at 12, raising to 10 leaves 12 and returns true.
    if (entry->second >= reached)
        return hadUnkeyed;
    entry->second = reached;
    return true;
}

std::optional<SequenceFloors> parseSequenceFloors(std::string_view text) {
    SequenceFloors floors;
    if (const auto bare = wholeNumber(text)) {
        floors.unkeyed = bare;
        return floors;
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The last line needs its newline as well, so "<key id> 12" left over from "<key id> 123"
        // is refused.
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const auto sequence = wholeNumber(line.substr(space + 1));
        // emplace runs only once both parts hold, and its false for a repeated key refuses the
        // whole text.
        if (!isKeyId(key) || !sequence || !floors.byKey.emplace(key, *sequence).second)
            return std::nullopt;
    }
    // Only empty text gets here without a key.
    if (floors.byKey.empty())
        return std::nullopt;
    return floors;
}

std::string sequenceFloorsText(const SequenceFloors& floors) {
    // With neither form set the text comes out empty, which the parser refuses.
    if (floors.byKey.empty() && floors.unkeyed)
        return std::to_string(*floors.unkeyed);
    std::string text;
    for (const auto& [key, sequence] : floors.byKey)
        text += key + " " + std::to_string(sequence) + "\n";
    return text;
}

} // namespace vantorix::updater
