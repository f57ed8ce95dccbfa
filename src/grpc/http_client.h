// HttpClient: the REST client of the daemon, a small layer over libcurl. One client per
// exchange: build it with its TLS settings, start an HttpRequest, add headers and a body,
// send it. An answer's body is kept in memory up to a cap (4 MiB unless the client is
// built with another), handed piece by piece to a consumer of the caller's, or not read at
// all. Requests follow the proxy environment (http_proxy, https_proxy, no_proxy, …),
// take at most 10 s to connect and 60 s in all, speak only http and https, and can be
// cancelled through a std::stop_token. Redirects are followed (at most 10); one that leaves
// the origin of the request drops the credential headers. Header values are checked before
// sending: a control character (other than a tab) fails the request, nothing is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace zelto::grpc::client {

/// One header as sent or received.
using HttpHeader = std::pair<std::string, std::string>;

/// A request under construction. Adding an invalid header puts it into the failed state:
/// sending it then fails before anything goes over the network.
class HttpRequest {
public:
    HttpRequest(std::string method, std::string url);

    /// A GET request.
    static HttpRequest get(std::string url) { return HttpRequest("GET", std::move(url)); }
    /// A POST request.
    static HttpRequest post(std::string url) { return HttpRequest("POST", std::move(url)); }

    /// Appends a header (never replaces one of the same name).
    HttpRequest& header(std::string_view name, std::string_view value);
    /// Sets the body with its content type.
    HttpRequest& body(std::string content, std::string_view content_type);
    /// Sets a compact JSON body (invalid UTF-8 replaced) and "Content-Type: application/json".
    HttpRequest& json(const nlohmann::json& value);

    /// True once an invalid header was added.
    bool failed() const { return error_.has_value(); }
    /// Why the request failed, when it did.
    const std::optional<std::string>& error() const { return error_; }

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<HttpHeader>& headers() const { return headers_; }
    const std::string& content() const { return body_; }

private:
    friend class HttpClient;
    std::string method_;
    std::string url_;
    std::vector<HttpHeader> headers_;
    std::string body_;
    bool has_body_ = false;
    std::optional<std::string> error_;
};

/// A complete answer.
struct HttpResponse {
    long status = 0;                   ///< HTTP status code
    std::vector<HttpHeader> headers;   ///< response headers in arrival order
    std::string body;

    /// True for a status from 200 to 299.
    bool success() const { return status >= 200 && status <= 299; }
    /// The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    /// The status with its reason phrase, for example "503 Service Unavailable".
    std::string status_text() const;
    /// The body parsed as JSON (nesting depth at most `max_depth`).
    Result<nlohmann::json> json(std::size_t max_depth = 64) const;
};

/// Takes the body of an answer piece by piece. It returns true to go on reading, false once
/// it has all it needs (the transfer stops there and the exchange succeeds), or an error,
/// which stops the transfer and becomes the exchange's error.
using BodyConsumer = std::function<Result<bool>(std::string_view piece)>;

/// Called once the status line and headers of the final answer are in (the `body` of the
/// answer it is given is empty): the consumer of the body, or an empty one to leave the
/// body unread (the transfer stops there and the exchange succeeds).
using BodyChoice = std::function<BodyConsumer(const HttpResponse& head)>;

/// The standard reason phrase of a status code; empty for an unknown code.
std::string_view reason_phrase(long status);

/// A client certificate chain and its private key, both PEM.
struct TlsIdentity {
    std::string cert_chain_pem;
    std::string key_pem;
};

/// The default cap on a body kept in memory: every answer the daemon reads whole is small.
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;

/// How a client is built. The defaults are libcurl's own TLS trust and no client certificate.
struct HttpClientOptions {
    std::optional<std::string> trusted_roots_pem;  ///< when set, the only trusted roots
    std::optional<TlsIdentity> identity;           ///< client certificate
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    std::size_t max_response_bytes = kMaxAnswerBytes;  ///< a larger body kept in memory fails the exchange
};

/// A REST client; move-only, one exchange at a time. Its connections close when it is dropped.
class HttpClient {
public:
    /// Builds a client; fails with libcurl's message when it cannot.
    static Result<HttpClient> create(HttpClientOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    /// Sends a request and reads the whole answer. Any HTTP status is a success here; the
    /// error is a readable message (connection, TLS, time limit, cancellation, bad header).
    /// The body is kept in memory; one larger than `max_response_bytes` stops the transfer
    /// and fails the exchange.
    Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {});

    /// Sends a request and returns as soon as the status line and headers of the answer are
    /// in; the body is not read (the answer's `body` stays empty).
    Result<HttpResponse> send_head(const HttpRequest& request, std::stop_token stop = {});

    /// Sends a request and hands the body of the final answer to the consumer that `choose`
    /// picks from its status and headers (the answer's `body` stays empty). Bodies of
    /// redirects that are followed are not read.
    Result<HttpResponse> send(const HttpRequest& request, const BodyChoice& choose, std::stop_token stop = {});

    /// Builds and sends a request in one step.
    Result<HttpResponse> request(std::string method, std::string url, std::vector<HttpHeader> headers = {},
                                 std::string body = {}, std::stop_token stop = {});

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::grpc::client
