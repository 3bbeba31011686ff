#include "server/request.hpp"

#include "text/utf8.hpp"

namespace vantorix::server {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first piece of `text` split at CR LF pairs, skipping empty pieces.
std::optional<std::string_view> firstLine(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        const auto line = text.substr(0, end);
        if (!line.empty())
            return line;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 2);
    }
    return std::nullopt;
}

// The second space-separated token of the line; runs of spaces count as one.
std::optional<std::string_view> secondToken(std::string_view line) {
    int index = 0;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        if (index++ == 1)
            return line.substr(0, end);
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end);
    }
    return std::nullopt;
}

// A target in absolute form with the http scheme: its authority and the rest, which is "/"
// when nothing follows the authority.
struct AbsoluteForm {
    std::string_view authority;
    std::string_view rest;
};
std::optional<AbsoluteForm> absoluteForm(std::string_view target) {
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() ||
        !equalsIgnoringCase(target.substr(0, scheme.size()), scheme))
        return std::nullopt;
    target.remove_prefix(scheme.size());
    const auto end = target.find_first_of("/?#");
    AbsoluteForm form{target.substr(0, end),
                      end == std::string_view::npos ? "" : target.substr(end)};
    if (form.rest.empty() || form.rest.front() != '/')
        form.rest = "/";
    return form;
}

// Whether `port` is one to five digits.
bool isPort(std::string_view port) {
    return !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isRangeName(std::string_view name) {
    return equalsIgnoringCase(name, "range");
}

bool isHostName(std::string_view name) {
    return equalsIgnoringCase(name, "host");
}

// Either field says that a body follows; space before the colon does not hide it.
bool isBodyName(std::string_view name) {
    name = trimOws(name);
    return equalsIgnoringCase(name, "content-length") ||
           equalsIgnoringCase(name, "transfer-encoding");
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!text::isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> requestTarget(std::string_view received) {
    if (received.empty() || !text::isValidUtf8(received))
        return std::nullopt;
    const auto line = firstLine(received);
    if (!line)
        return std::nullopt;

    std::string_view target = secondToken(*line).value_or("/");
    if (const auto form = absoluteForm(target))
        target = form->rest;
    if (const auto q = target.find('?'); q != std::string_view::npos)
        target = target.substr(0, q);

    std::string decoded = percentDecode(target).value_or(std::string(target));
    if (decoded == "/")
        decoded = "/index.html";
    return decoded;
}

RequestHead requestHead(std::string_view received) {
    RequestHead head;
    const auto line = firstLine(received);
    if (!line)
        return head;
    const auto start = line->find_first_not_of(' ');
    const auto method = start == std::string_view::npos
                            ? std::string_view{}
                            : line->substr(start, line->find(' ', start) - start);
    if (method == "GET")
        head.method = Method::Get;
    else if (method == "HEAD")
        head.method = Method::Head;
    if (const auto target = secondToken(*line))
        if (const auto form = absoluteForm(*target))
            head.authority = form->authority;

    // The header lines: from the end of the request line to the empty line that ends the head.
    auto rest =
        received.substr(static_cast<std::size_t>(line->data() - received.data()) + line->size());
    int ranges = 0;
    int hosts = 0;
    enum class Kind { other, range, host } kind = Kind::other;
    while (rest.starts_with("\r\n")) {
        rest.remove_prefix(2);
        const auto end = rest.find("\r\n");
        if (end == 0)
            break; // the end of the head
        const auto field = rest.substr(0, end);
        const auto colon = field.find(':');
        if (end == std::string_view::npos) {
            // A line cut off where the bytes end is not read: a range is never taken from half
            // its digits, and a host never from half its name, nor from a line that may go on
            // in a continuation that never came.
            if ((colon != std::string_view::npos && isHostName(field.substr(0, colon))) ||
                (kind == Kind::host && (field.empty() || isOws(field.front()))))
                hosts = 2;
            break;
        }
        rest.remove_prefix(end);
        if (isOws(field.front())) {
            // An old-style continuation of the line before: a value that goes on here is not
            // one to trust.
            if (kind == Kind::range)
                ++ranges;
            if (kind == Kind::host)
                hosts = 2;
            continue;
        }
        kind = Kind::other;
        if (colon == std::string_view::npos)
            continue;
        const auto name = field.substr(0, colon);
        const auto value = trimOws(field.substr(colon + 1));
        if (isBodyName(name))
            head.body = true;
        if (isRangeName(name)) {
            kind = Kind::range;
            ++ranges;
            head.range = value;
        } else if (isHostName(name)) {
            kind = Kind::host;
            ++hosts;
            head.host = value;
        }
    }
    if (ranges != 1)
        head.range.reset();
    if (hosts > 1)
        head.host = std::string_view{};
    return head;
}

bool isLocalHost(std::string_view host) {
    // The port, when there is one: a colon after the name and up to five digits.
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.back() != ']') {
        const auto port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "[::1]" || equalsIgnoringCase(host, "localhost");
}

bool isGameHost(std::string_view host) {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!isPort(host.substr(colon + 1)))
            return false;
        host = host.substr(0, colon);
    }
    return equalsIgnoringCase(host, gameHost);
}

bool isOws(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimOws(std::string_view text) {
    while (!text.empty() && isOws(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isOws(text.back()))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto c = static_cast<unsigned char>(a[i]);
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return true;
}

} // namespace vantorix::server
