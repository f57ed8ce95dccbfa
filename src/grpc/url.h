// Text rules for server URLs: the REST request URL, the gRPC endpoint and TLS server name
// taken from the configured server URL, origins for redirect checks, and the encoding of
// outside text placed into a URL path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::grpc::client {

/// The REST URL for `path` on the server named by `base`; where the base names the host
/// "localhost" the server is "https://" followed by `default_host`.
std::string make_api_url(std::string_view base, std::string_view path, std::string_view default_host);

/// The host of a URL as written (userinfo, port and IPv6 brackets removed); text without
/// "://" is read as starting with the authority. Empty when there is none.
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
