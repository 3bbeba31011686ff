/*
 * Writes the XML bodies sent to the store, reads its XML answers, cuts large files into parts and
 * words refusals as one line. Answers are searched as text rather than parsed: parseListing and
 * parseDeleteFailures cut out one entry at a time and hand it to xmlElement, which decodes the
 * text through xmlUnescape. Both give nothing at all for a damaged entry, so that a partial list
 * cannot pass for a whole one. The functions share no state and need no order of calls.
 */
#include "publish/s3/s3_protocol.hpp"

#include "publish/names.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <openssl/evp.h>

namespace vantorix::publish {
namespace {

// One pass over the characters, so the "&" of an escape just written is not escaped again.
std::string xmlEscape(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Expects a code of at most 0x10FFFF, which xmlUnescape checks first. The lead byte tells the
// length and each further byte carries six bits: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes once only: "&amp;lt;" becomes the text "&lt;", not "<". An "&" that begins nothing known
// is kept as it is.
std::string xmlUnescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // npos stands both for an ordinary character and for an "&" with no ";" after it; either
        // is copied unchanged.
        const std::size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
        if (end == std::string_view::npos) {
            out += text[i];
            continue;
        }
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        // Filled by name or by number: "&#65;" and "&#x41;" both give "A". A number too large for
        // 32 bits makes from_chars report an error, and the entity then counts as unknown.
        std::uint32_t code = 0;
        bool known = true;
        if (entity == "amp")
            code = '&';
        else if (entity == "lt")
            code = '<';
        else if (entity == "gt")
            code = '>';
        else if (entity == "quot")
            code = '"';
        else if (entity == "apos")
            code = '\'';
        else if (entity.starts_with("#x") || entity.starts_with("#X"))
            known =
                std::from_chars(entity.data() + 2, entity.data() + entity.size(), code, 16).ec ==
                    std::errc{} &&
                code <= 0x10FFFF;
        else if (entity.starts_with("#"))
            known = std::from_chars(entity.data() + 1, entity.data() + entity.size(), code).ec ==
                        std::errc{} &&
                    code <= 0x10FFFF;
        else
            known = false;
        // Only the "&" is copied, and the scan goes on right behind it, so an entity further along
        // is still found: "&foo&amp;" comes out as "&foo&".
        if (!known) {
            out += text[i];
            continue;
        }
        appendUtf8(out, code);
        // Moves to the ";"; the loop's own step then passes it.
        i = end;
    }
    return out;
}

// What to look at when the store refuses a request with this code.
std::string_view hintFor(std::string_view code) {
    if (code == "SignatureDoesNotMatch")
        return "check AWS_SECRET_ACCESS_KEY";
    if (code == "InvalidAccessKeyId")
        return "check AWS_ACCESS_KEY_ID";
    if (code == "InvalidToken" || code == "ExpiredToken" || code == "TokenRefreshRequired")
        return "check AWS_SESSION_TOKEN";
    if (code == "AuthorizationHeaderMalformed" || code == "PermanentRedirect" ||
        code == "IllegalLocationConstraintException")
        return "check --region and --endpoint";
    if (code == "RequestTimeTooSkewed")
        return "check this computer's clock";
    if (code == "NoSuchBucket")
        return "check the bucket's name";
    if (code == "AccessDenied")
        return "check that these keys may read and write this bucket";
    // Empty for any other code, which tells describeStoreCode to leave the brackets out.
    return {};
}

} // namespace

bool needsMultipart(std::uint64_t size) {
    return size >= multipartThreshold;
}

std::vector<PartRange> planParts(std::uint64_t size) {
    std::uint64_t each = partSize;
    if (size > each * maxParts) {
        // Both divisions round up, so the count stays within maxParts. The usual parts reach
        // 160000 MiB; one byte more needs at least 16777217 bytes a part, which becomes 17 MiB and
        // gives 9412 parts.
        const std::uint64_t least = (size + maxParts - 1) / maxParts;
        each = (least + mebibyte - 1) / mebibyte * mebibyte;
    }
    std::vector<PartRange> parts;
    // 40 MiB gives parts of 16, 16 and 8 MiB. A size of zero gives no parts at all.
    for (std::uint64_t offset = 0; offset < size; offset += each)
        parts.push_back({offset, std::min(each, size - offset)});
    return parts;
}

// Part numbers are taken from the position in `etags`, counted from 1, so the tags must be in the
// order of the parts and none may be left out.
std::string completeMultipartBody(std::span<const std::string> etags) {
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i)
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
                xmlEscape(etags[i]) + "</ETag></Part>";
    return body + "</CompleteMultipartUpload>";
}

// The number of keys is not checked here: the caller keeps each batch within deleteBatchLimit.
// Because of quiet mode, parseDeleteFailures can read an answer without errors as every key being
// gone.
std::string deleteObjectsBody(std::span<const std::string> keys) {
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (const std::string& key : keys)
        body += "<Object><Key>" + xmlEscape(key) + "</Key></Object>";
    return body + "</Delete>";
}

std::string contentMd5(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 is in the default provider; short of memory this cannot fail.
    if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::bad_alloc();
    // Four characters for every three bytes, and the terminating NUL.
    unsigned char text[(EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1];
    // The length returned leaves out the NUL. The 16 bytes of an MD5 give 24 characters, padding
    // included.
    const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
}

std::optional<std::vector<DeleteFailure>> parseDeleteFailures(std::string_view xml) {
    // "<DeleteResult>", or with its namespace; an answer of another kind says nothing about
    // which keys went.
    constexpr std::string_view root = "<DeleteResult";
    const std::size_t result = xml.find(root);
    // When the root is absent this sum wraps round, which does no harm: the condition below tests
    // for npos before it uses the value.
    const std::size_t after = result + root.size();
    if (result == std::string_view::npos || after >= xml.size() ||
        (xml[after] != '>' && xml[after] != ' ' && xml[after] != '/'))
        return std::nullopt;
    std::vector<DeleteFailure> failures;
    constexpr std::string_view open = "<Error>", close = "</Error>";
    for (std::size_t at = xml.find(open, result); at != std::string_view::npos;
         at = xml.find(open, at)) {
        // An entry that is never closed means the answer was cut off, so the failures read so far
        // are dropped too.
        const std::size_t end = xml.find(close, at);
        if (end == std::string_view::npos)
            return std::nullopt;
        // Searching within this entry alone keeps an error without a key from borrowing the key of
        // the next one.
        const std::string_view entry = xml.substr(at, end - at);
        auto key = xmlElement(entry, "Key");
        if (!key)
            return std::nullopt;
        failures.push_back({std::move(*key), xmlElement(entry, "Code").value_or(""),
                            xmlElement(entry, "Message").value_or("")});
        // The next search must start behind this entry, or it would find the same one for ever.
        at = end + close.size();
    }
    return failures;
}

// Takes the first match at any depth, which is why the list readers pass a single entry. The ">"
// belongs to what is searched for, so "Key" does not match "<KeyCount>". An empty element gives an
// empty string, not nothing.
std::optional<std::string> xmlElement(std::string_view xml, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::size_t from = start + open.size();
    const std::size_t end = xml.find(close, from);
    if (end == std::string_view::npos)
        return std::nullopt;
    return xmlUnescape(xml.substr(from, end - from));
}

std::string describeStoreCode(std::string_view code, std::string_view message) {
    // The store's words, kept to one line whatever they hold.
    const auto quotedOnOneLine = [](std::string_view text) {
        // The first and last characters of what displayName gives are dropped, so it must give at
        // least two, even for an empty code.
        const std::string shown = displayName(text);
        return shown.substr(1, shown.size() - 2);
    };
    std::string line = quotedOnOneLine(code);
    if (!message.empty())
        line += ": " + quotedOnOneLine(message);
    if (const std::string_view hint = hintFor(code); !hint.empty())
        line += " (" + std::string(hint) + ")";
    return line;
}

std::string describeRefusal(long status, std::string_view body) {
    std::string line = "HTTP " + std::to_string(status);
    const auto code = xmlElement(body, "Code");
    // An answer without a code, such as an empty body or a proxy's own page, is described by its
    // status alone.
    if (!code)
        return line;
    return line + " " + describeStoreCode(*code, xmlElement(body, "Message").value_or(""));
}

bool worthRetrying(long status, std::string_view body) {
    if (status >= 500 || status == 429)
        return true;
    // The status is not enough: S3 reports RequestTimeout with a 400, which would otherwise look
    // like a request that is wrong for good.
    const auto code = xmlElement(body, "Code");
    return code && (*code == "RequestTimeout" || *code == "SlowDown");
}

std::optional<Listing> parseListing(std::string_view xml) {
    Listing listing;
    constexpr std::string_view open = "<Contents>", close = "</Contents>";
    for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
        const std::size_t end = xml.find(close, at);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view entry = xml.substr(at, end - at);
        const auto key = xmlElement(entry, "Key");
        const auto size = xmlElement(entry, "Size");
        std::uint64_t bytes = 0;
        // Digits must fill the whole text: "12x" leaves ptr short of the end and refuses the page.
        // The test for empty text is needed because from_chars then stops at its start, which is
        // also the end.
        if (!key || !size || size->empty() ||
            std::from_chars(size->data(), size->data() + size->size(), bytes).ptr !=
                size->data() + size->size())
            return std::nullopt;
        listing.objects.emplace_back(std::move(*key), bytes);
        at = end + close.size();
    }
    // The entries are read; what follows them says whether the listing goes on.
    if (xmlElement(xml, "IsTruncated") == "true") {
        // A page that says more follows but gives no token is refused. Taken as the last page, it
        // would make the remaining objects look absent from the bucket.
        listing.next = xmlElement(xml, "NextContinuationToken");
        if (!listing.next || listing.next->empty())
            return std::nullopt;
    }
    return listing;
}

} // namespace vantorix::publish
