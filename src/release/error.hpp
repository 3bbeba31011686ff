// The one error value of the release library: what kind of document or key was refused, and
// the description a user or a log line sees, word for word.
#pragma once

#include <string>

namespace vantorix::release {

struct Error {
    enum class Kind {
        notJson,        // a manifest that is not JSON at all
        malformed,      // a document out of shape: not an object, a member missing, of another
                        // type or repeated, a patch entry or signature field out of its rules
        refusedEntries, // a manifest whose "files" entries break the entry rules
        notForManifest, // a patch index that does not fit its manifest: another version, a path
                        // the manifest does not list, a patch to another digest
        tooLarge,       // past a limit the reader keeps: a signature or key file's size, a patch
                        // index's counts or depth
        badKey,         // not an Ed25519 key of the kind asked for
        unreadable,     // a key folder or key file that cannot be listed or read
        keyGeneration,  // the crypto library could not make a key
    };

    Kind kind;
    std::string description;

    bool operator==(const Error&) const = default;
};

} // namespace vantorix::release
