/*
 * Reads, resolves and builds server URLs, mainly on top of libcurl's URL parser. ParsedUrl::parse
 * does the reading: it keeps the libcurl handle and copies scheme, host and port out of it. A
 * stricter helper adds the checks on scheme, host and port that endpoints and origins share.
 * Failures travel back as error results, except in the functions that return a plain string or
 * bool, which fall back to an empty or false value or to the text they built.
 */
#include "grpc/url.h"

#include <charconv>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace zelto::grpc::client {
namespace {

constexpr std::string_view kGrpcPort = ":50051";

// Strings handed out by curl_url_get must be released with curl_free, not delete.
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

// Copies the stretches between hits in one pass, so a needle formed by joining two stretches
// stays. The needle must not be empty: it would match at every position without moving `pos` on.
std::string remove_all(std::string_view text, std::string_view needle) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        pos = hit + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

/// One part of a parsed URL; none when it is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &raw, flags);
    // Owned before the result code is looked at, so the string is freed on every return.
    std::unique_ptr<char, CurlTextFree> text(raw);
    if (rc != CURLUE_OK || !text) return std::nullopt;
    return std::string(text.get());
}

/// An absolute http(s) URL with a host and a usable port.
Result<ParsedUrl> parse_http_url(std::string_view text) {
    auto parsed = ParsedUrl::parse(text);
    if (!parsed) return parsed.error();
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return make_error(fmt::format("unsupported scheme \"{}\"", parsed->scheme()));
    }
    if (parsed->host().empty()) return make_error("no host");
    // parse() leaves 0 when it found no usable port. The upper bound lets the callers narrow the
    // port to 16 bits without losing digits.
    if (parsed->port() == 0 || parsed->port() > 65535) return make_error(fmt::format("invalid port \"{}\"", parsed->port()));
    return parsed;
}

}  // namespace

void ParsedUrl::Free::operator()(CURLU* url) const { curl_url_cleanup(url); }

Result<ParsedUrl> ParsedUrl::parse(std::string_view text, Reading reading) {
    ParsedUrl parsed;
    parsed.url_.reset(curl_url());
    if (!parsed.url_) return make_error("out of memory");
    // The flags libcurl itself reads a request URL with; the strict reading leaves out the
    // guess, so that a URL without its scheme is refused rather than sent over plain http.
    unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (reading == Reading::guess) flags |= CURLU_GUESS_SCHEME;
    const std::string copy(text);
    // c_str() would end at the NUL, and libcurl would judge only the text before it.
    if (copy.find('\0') != std::string::npos) return make_error("the URL holds a NUL byte");
    const CURLUcode rc = curl_url_set(parsed.url_.get(), CURLUPART_URL, copy.c_str(), flags);
    if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
    // Lower case here lets callers compare the scheme with plain literals.
    parsed.scheme_ = ascii_lower(url_part(parsed.url_.get(), CURLUPART_SCHEME, 0).value_or(""));
    parsed.host_ = url_part(parsed.url_.get(), CURLUPART_HOST, 0).value_or("");
    // "[::1]" is stored as "::1"; parse_endpoint puts the brackets back where the port follows.
    if (parsed.host_.size() >= 2 && parsed.host_.front() == '[' && parsed.host_.back() == ']') {
        parsed.host_ = parsed.host_.substr(1, parsed.host_.size() - 2);
    }
    // The flag makes libcurl fill in the scheme's own port when none is written, so an https URL
    // without a port gives 443.
    if (auto port = url_part(parsed.url_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The whole text must be a number, otherwise port_ keeps its 0.
        if (ec == std::errc() && end == port->data() + port->size()) parsed.port_ = value;
    }
    return parsed;
}

// With a base path of "/x/y", the reference "z" leads to "/x/z", while an absolute reference
// replaces the base entirely. It may therefore change host or scheme, and a caller that cares must
// check the result.
Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto parsed = ParsedUrl::parse(base);
    if (!parsed) return parsed.error();
    const std::string copy(reference);
    if (copy.find('\0') != std::string::npos) return make_error("the URL holds a NUL byte");
    // Setting a URL on a handle that holds one already resolves it against that one.
    const CURLUcode rc = curl_url_set(parsed->handle(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
    auto url = url_part(parsed->handle(), CURLUPART_URL, 0);
    if (!url) return make_error("no URL");
    return std::move(*url);
}

// The strict reading means that a URL without a scheme gives false, as does one that fails to
// parse.
bool is_https_url(std::string_view url) {
    auto parsed = ParsedUrl::parse(url);
    return parsed && parsed->scheme() == "https";
}

std::string url_host(std::string_view url) {
    auto parsed = ParsedUrl::parse(url, ParsedUrl::Reading::guess);
    return parsed ? parsed->host() : std::string();
}

std::string make_api_url(std::string_view base, std::string_view path, std::string_view default_host) {
    std::string url(base);
    if (url.find(kGrpcPort) != std::string::npos) url = remove_all(url, kGrpcPort);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url.append(path);
    // Judged on the whole URL, as it is sent: the path can change how a malformed base reads.
    if (url_host(url) == "localhost") return fmt::format("https://{}{}", default_host, path);
    return url;
}

// "a/b c" becomes "a%2Fb%20c". A "%" is encoded as well, so text that is already encoded would be
// encoded twice.
std::string encode_path_segment(std::string_view text) {
    // A segment of only dots would still be read as "." or "..": spell those dots out too.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and the shift below would index
        // outside kHex. As unsigned, 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

Result<Endpoint> parse_endpoint(std::string_view url) {
    auto parsed = parse_http_url(url);
    if (!parsed) {
        return make_error(fmt::format("invalid server URL \"{}\": {}", url, parsed.error().message));
    }
    Endpoint endpoint{parsed->scheme(), parsed->host(), static_cast<std::uint16_t>(parsed->port()), {}};
    // The port has already been split off, so a colon left in the host marks an IPv6 address.
    // Brackets then keep its colons apart from the port: "::1" and 443 give "[::1]:443".
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    endpoint.target = v6 ? fmt::format("[{}]:{}", endpoint.host, endpoint.port)
                         : fmt::format("{}:{}", endpoint.host, endpoint.port);
    return endpoint;
}

std::string tls_server_name(std::string_view url, std::string_view default_host) {
    std::string_view rest = url;
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.starts_with("http://")) rest.remove_prefix(7);
    rest = rest.substr(0, rest.find('/'));
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty() || rest == "localhost") return std::string(default_host);
    return std::string(rest);
}

Result<Origin> url_origin(std::string_view url) {
    auto parsed = parse_http_url(url);
    if (!parsed) return parsed.error();
    return Origin{parsed->scheme(), ascii_lower(parsed->host()), static_cast<std::uint16_t>(parsed->port())};
}

}  // namespace zelto::grpc::client
