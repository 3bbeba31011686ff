// How far the download step has got, as the fraction of all the bytes it has to fetch, from 0 to 1.
// The manifest gives no sizes: each file's size is learnt only when its response arrives
// (Content-Length), and files not yet started are taken to be as large as the average of those
// seen so far. When a size turns out larger or smaller than guessed, only the pace changes: the
// fraction never goes back, and it is 1 exactly when every file is finished. Pure; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantorix::updater {

class ByteProgress {
  public:
    // For `files` files, numbered 0 to files - 1.
    explicit ByteProgress(std::size_t files);

    // The response of `file` says it is `length` bytes long, or says nothing. Only the first
    // call for a file counts.
    void sized(std::size_t file, std::optional<std::int64_t> length);
    // `bytes` more bytes of `file` have arrived. Bytes of a file whose size is not known move
    // nothing until it is finished.
    void received(std::size_t file, std::int64_t bytes);
    // `file` is complete and verified.
    void finished(std::size_t file);

    double fraction() const { return fraction_; }

  private:
    enum class State { unknown, unsized, sized, done }; // unsized: the response gave no length
    struct File {
        State state = State::unknown;
        std::int64_t length = 0;
        std::int64_t got = 0;
    };

    // The average length of the files sized so far; 1 before any, so that files then count alike.
    double typical() const;
    // The bytes still to come: what the sized files lack, and a typical file for each other one.
    double remaining() const;
    // `bytes` of what remains have arrived: the fraction moves that part of the way to 1.
    void advance(double bytes);

    std::vector<File> files_;
    std::size_t unknown_ = 0; // files not sized with a length, and not finished
    std::size_t done_ = 0;
    double missing_ = 0; // bytes the sized, unfinished files still lack
    double lengths_ = 0; // sum of the lengths seen
    std::size_t lengthCount_ = 0;
    double fraction_ = 0;
};

} // namespace vantorix::updater
