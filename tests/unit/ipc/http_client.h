// Test clients of the local API: libcurl (HTTP/1.1 or HTTP/2 with prior knowledge) and raw
// TCP connections on 127.0.0.1.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zelto::ipc::test_support {

enum class Protocol { Http1, Http2 };

/// Readable test names.
inline void PrintTo(Protocol p, std::ostream* os) { *os << (p == Protocol::Http1 ? "Http1" : "Http2"); }

/// One request made with libcurl.
struct HttpCall {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> token;
    std::string body;
    Protocol protocol = Protocol::Http1;
    std::vector<std::string> extra_headers;
};

/// What libcurl got back.
struct HttpAnswer {
    CURLcode code = CURLE_OK;
    long status = 0;
    long version = 0;          // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
    long new_connections = 0;  // connections opened for this request
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    /// Value of header `name` (lower case), if present.
    std::optional<std::string> header(const std::string& name) const;
};

/// A libcurl easy handle; requests made with it may reuse its connection.
class CurlClient {
public:
    CurlClient();
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    HttpAnswer perform(std::uint16_t port, const HttpCall& call);

private:
    CURL* easy_;
};

/// A blocking TCP connection to 127.0.0.1 for hand-made bytes.
class RawConnection {
public:
    /// With `receive_buffer`, the socket's receive buffer is set to that many bytes before
    /// it connects (the window the server may fill before the client reads).
    explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes);
    /// Reads until `limit` passes or the peer closes; returns what arrived.
    std::string receive_for(std::chrono::milliseconds limit);
    /// Reads until `marker` has arrived, the peer closes, or `limit` passes.
    std::string receive_until(const std::string& marker, std::chrono::milliseconds limit);
    /// True once the peer has closed (seen by a read of zero bytes).
    bool peer_closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

/// True once something accepts connections on the port (waits at most five seconds).
bool wait_until_listening(std::uint16_t port);

}  // namespace zelto::ipc::test_support
