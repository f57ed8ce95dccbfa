/*
 * Gives the IPC tests two ways to reach a server on 127.0.0.1. CurlClient turns an HttpCall into a
 * complete HTTP/1.1 or HTTP/2 request and gathers the result in an HttpAnswer, while RawConnection
 * sends and receives plain bytes for tests that need control below HTTP. The free functions pick a
 * port and wait, by probing with RawConnection, until something accepts on it.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace zelto::ipc::test_support {
namespace {

// libcurl may deliver a body in several pieces, so this appends; returning any other number than
// it was given would abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Runs once per header line and skips the status line and the closing blank line. "Content-Type:
// text/plain" is stored as ("content-type", "text/plain"); a value of blanks only becomes empty,
// as erase then runs to the end.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const auto colon = line.find(':');
    if (line.rfind("HTTP/", 0) == 0 || colon == std::string::npos) return size * count;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    headers.emplace_back(std::move(name), std::move(value));
    return size * count;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// The comparison is exact and stored names are lower case, so ask for "content-type". Of repeated
// headers the first wins.
std::optional<std::string> HttpAnswer::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

CurlClient::CurlClient() : easy_(curl_easy_init()) {}
CurlClient::~CurlClient() { curl_easy_cleanup(easy_); }

HttpAnswer CurlClient::perform(std::uint16_t port, const HttpCall& call) {
    HttpAnswer answer;
    // Clears the options of the previous call, which still point at its answer and its freed
    // header list. Open connections survive the reset, so HTTP/1.1 calls can reuse one.
    curl_easy_reset(easy_);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + call.path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     call.protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    if (call.protocol == Protocol::Http2) {
        // libcurl 7.88 fails ("Error in the HTTP2 framing layer") when it reuses a
        // prior-knowledge connection, whatever the server: one connection per request.
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &answer.headers);
    if (call.method == "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (call.method == "POST") {
        // libcurl keeps only the pointer, so call.body must live until the transfer ends. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    } else if (call.method != "GET") {
        // Changes only the method word; call.body is not sent on this path.
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    curl_slist* headers = nullptr;
    if (call.token) headers = curl_slist_append(headers, ("x-agent-token: " + *call.token).c_str());
    // A name without a value removes the header, so libcurl does not hold back a larger POST body
    // to wait for a 100 answer.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& extra : call.extra_headers) headers = curl_slist_append(headers, extra.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);

    // A transport failure is not thrown but left in code; status stays 0 if no response arrived.
    answer.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &answer.version);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &answer.new_connections);
    curl_slist_free_all(headers);
    return answer;
}

// The receive buffer is set before connect because the TCP window scale is settled in the
// handshake. If connecting fails, fd_ is -1 and the destructor has nothing to close.
RawConnection::RawConnection(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    const sockaddr_in address = loopback(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns whatever arrived, which may run past the marker or lack it after a timeout, so the
// caller has to check. An empty marker is not searched for.
std::string RawConnection::receive_until(const std::string& marker, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && (marker.empty() || got.find(marker) == std::string::npos)) {
        // Recomputed on each round, so limit covers the whole call and not each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error; either one makes later calls
        // return at once with nothing.
        if (n <= 0) {
            closed_ = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string RawConnection::receive_for(std::chrono::milliseconds limit) { return receive_until("", limit); }

// Binding to port 0 lets the kernel choose the port, and getsockname reads it back. The socket is
// closed before returning so that the caller can bind the port.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tries every 5 ms for up to 5 seconds. The server sees each successful probe as a connection that
// closes without sending a byte.
bool wait_until_listening(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        RawConnection probe(port);
        if (probe.connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace zelto::ipc::test_support
