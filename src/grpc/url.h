// Text rules for server URLs: the REST request URL, the gRPC endpoint and TLS server name
// taken from the configured server URL, origins for redirect checks, and the encoding of
// outside text placed into a URL path. Scheme, host and port are always libcurl's own
// reading of the URL (curl_url), the reading the REST client makes its requests from, so a
// malformed URL is judged by the host it really leads to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

using CURLU = struct Curl_URL;

namespace zelto::grpc::client {

/// A URL parsed by libcurl. The REST client hands this very parse to the transfer.
class ParsedUrl {
public:
    /// How the text is read.
    enum class Reading {
        strict,  ///< a scheme must be written (the REST client's reading)
        guess,   ///< what libcurl itself does with a URL text: a missing scheme is guessed
    };

    /// Parses `text`; fails with libcurl's message. Any scheme is accepted here.
    static Result<ParsedUrl> parse(std::string_view text, Reading reading = Reading::strict);

    /// The scheme in lower case ("https").
    const std::string& scheme() const { return scheme_; }
    /// The host as libcurl connects to it (percent-decoding undone, IPv6 brackets removed);
    /// empty when the URL has none.
    const std::string& host() const { return host_; }
    /// The port, or the scheme's default port; 0 when neither is known.
    std::uint32_t port() const { return port_; }
    /// The parse itself, for CURLOPT_CURLU (libcurl copies it).
    CURLU* handle() const { return url_.get(); }

private:
    struct Free {
        void operator()(CURLU* url) const;
    };
    std::unique_ptr<CURLU, Free> url_;
    std::string scheme_;
    std::string host_;
    std::uint32_t port_ = 0;
};

/// `reference` (a redirect's Location) read against `base`, as libcurl resolves it.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

/// True when libcurl reads `url` as an "https" URL (any spelling libcurl accepts).
bool is_https_url(std::string_view url);

/// The REST URL for `path` on the server named by `base`; where that URL leads to the host
/// "localhost" the server is "https://" followed by `default_host`.
std::string make_api_url(std::string_view base, std::string_view path, std::string_view default_host);

/// The host a URL leads to as libcurl reads it (a missing scheme guessed, as libcurl does);
/// empty when the text is no URL or has no host.
std::string url_host(std::string_view url);

/// Percent-encodes `text` as one URL path segment: everything but ALPHA, DIGIT, "-", ".",
/// "_" and "~" becomes %XX (and so do the dots of "." and ".."), so that the text cannot
/// change the path around it.
std::string encode_path_segment(std::string_view text);

/// Where a gRPC channel connects for a server URL.
struct Endpoint {
    std::string scheme;  ///< "http" or "https" (lower case)
    std::string host;    ///< host name or address, without IPv6 brackets
    std::uint16_t port;  ///< the URL's port, else 80 for http and 443 for https
    std::string target;  ///< "host:port" ("[v6]:port") as the gRPC client takes it
};

/// Reads a server URL as a gRPC endpoint; fails when it is not an absolute http(s) URL
/// with a host.
Result<Endpoint> parse_endpoint(std::string_view url);

/// The TLS server name for a server URL: the host part with any "https://" and "http://"
/// prefixes removed; `default_host` when that is empty or exactly "localhost".
std::string tls_server_name(std::string_view url, std::string_view default_host);

/// Scheme, host and port of an absolute URL, for same-origin checks.
struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

/// The origin of an absolute http(s) URL; fails on any other URL.
Result<Origin> url_origin(std::string_view url);

}  // namespace zelto::grpc::client
