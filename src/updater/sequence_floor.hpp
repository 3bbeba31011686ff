// The record of the highest signed sequence installed, "update-sequence" in the data folder:
// one line "<key id> <sequence>" per key that signed an installed release, by key id. A
// launcher measures a release against the floors of the keys it trusts, so that a launcher
// built with a new key alone is free of whatever sequence an abandoned key reached. Earlier
// launchers wrote one bare number, which binds every key until the next signed update gives
// it to the key that signed that update. Reading and writing it are pure, for tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::updater {

struct SequenceFloors {
    std::optional<std::uint64_t> unkeyed;       // the bare number of an earlier launcher
    std::map<std::string, std::uint64_t> byKey; // key id -> highest sequence it signed

    // The floor a release must reach when the launcher trusts the keys `trusted` says it does.
    template <typename Trusted> std::uint64_t floor(const Trusted& trusted) const {
        std::uint64_t highest = unkeyed.value_or(0);
        for (const auto& [key, sequence] : byKey)
            if (trusted(key) && sequence > highest)
                highest = sequence;
        return highest;
    }

    // After `key` signed an installed release with `sequence`. False when nothing changed.
    bool raise(const std::string& key, std::uint64_t sequence);

    bool operator==(const SequenceFloors&) const = default;
};

// Nothing for text that is neither form, strictly: a record that was tampered with.
std::optional<SequenceFloors> parseSequenceFloors(std::string_view text);
std::string sequenceFloorsText(const SequenceFloors& floors);

} // namespace vantorix::updater
