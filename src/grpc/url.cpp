#include "grpc/url.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace zelto::grpc::client {
namespace {

constexpr std::string_view kGrpcPort = ":50051";

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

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

/// One part of a parsed URL, or an empty text when it is absent.
Result<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &raw, flags);
    std::unique_ptr<char, CurlTextFree> text(raw);
    if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
    return std::string(text.get());
}

struct ParsedUrl {
    std::string scheme;
    std::string host;  // without brackets
    std::uint16_t port = 0;
};

Result<ParsedUrl> parse_http_url(std::string_view text) {
    CurlUrl url(curl_url());
    if (!url) return make_error("out of memory");
    const std::string copy(text);
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
    if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
    auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
    if (!scheme) return scheme.error();
    ParsedUrl parsed;
    parsed.scheme = ascii_lower(*scheme);
    if (parsed.scheme != "http" && parsed.scheme != "https") {
        return make_error(fmt::format("unsupported scheme \"{}\"", parsed.scheme));
    }
    auto host = url_part(url.get(), CURLUPART_HOST, 0);
    if (!host || host->empty()) return make_error("no host");
    parsed.host = *host;
    if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    }
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return port.error();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
        return make_error(fmt::format("invalid port \"{}\"", *port));
    }
    parsed.port = static_cast<std::uint16_t>(value);
    return parsed;
}

}  // namespace

std::string url_host(std::string_view url) {
    std::size_t start = 0;
    if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) start = sep + 3;
    std::string_view authority = url.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::string(authority.substr(1));
        return std::string(authority.substr(1, close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

std::string make_api_url(std::string_view base, std::string_view path, std::string_view default_host) {
    std::string url(base);
    if (url.find(kGrpcPort) != std::string::npos) url = remove_all(url, kGrpcPort);
    if (url_host(url) == "localhost") url = fmt::format("https://{}", default_host);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url.append(path);
    return url;
}

std::string encode_path_segment(std::string_view text) {
    // A segment of only dots would still be read as "." or "..": spell those dots out too.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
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
    Endpoint endpoint{parsed->scheme, parsed->host, parsed->port, {}};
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
    return Origin{parsed->scheme, ascii_lower(parsed->host), parsed->port};
}

}  // namespace zelto::grpc::client
