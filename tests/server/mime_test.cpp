// The content type for an extension: the server's own table first, then the shared MIME
// database, then the generic type.
#include "server/mime.hpp"

#include <gtest/gtest.h>

namespace vantorix::server {
namespace {

TEST(Mime, TakesTheDatabasesTypeUnlessItIsTheGenericOne) {
    const std::pair<std::string, std::string> cases[] = {
        // the table wins over the database (which says application/javascript or
        // text/html without a charset on some systems)
        {"js", "text/javascript"},
        {"HTML", "text/html; charset=utf-8"},
        // the database, where it guesses from the name alone with certainty
        {"mp3", "audio/mpeg"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        // and where it calls the guess uncertain: several types share the extension, or the
        // type could also be sniffed from content
        {"htm", "text/html"},
        {"ogg", "audio/ogg"},
        {"OGG", "audio/ogg"},
        // nothing known, or the database's generic answer: the generic type
        {"xyzzyq", "application/octet-stream"},
        {"bin", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [ext, type] : cases)
        EXPECT_EQ(mime(ext), type) << ext;
}

} // namespace
} // namespace vantorix::server
