/*
 * Finds out at which stage a connection to the server fails: name lookup, TCP connect, TLS set-up,
 * handshake, protocol selection or the moments just after the handshake. The stages run in that
 * order on one non-blocking socket, and the first failure ends the probe with a short and a long
 * text. Waits on the socket are measured against one deadline fixed at the start. OpenSSL's error
 * queue is shared by all calls on the thread, so it is cleared before calls whose errors are
 * examined and drained when a reason is wanted.
 */
#include "grpc/probe.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "grpc/tls_material.h"

namespace zelto::grpc::client {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so the descriptor is
// closed once, by its last holder.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    // The swap hands the old descriptor to the other object, whose destructor closes it.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Clamped at 0 because poll() takes a negative time-out as "wait forever"; a deadline already
// passed turns the wait into a single immediate check.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

/// Waits until the descriptor is ready for `events`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        // Readiness also covers POLLERR and POLLHUP, so true does not mean success; callers learn
        // the outcome from their next call on the socket.
        if (n > 0) return true;
        if (n == 0) return false;
        // A signal only restarts the wait, and the remaining time is computed anew, so repeated
        // signals cannot stretch the deadline.
        if (errno != EINTR) return false;
    }
}

struct TcpOutcome {
    Fd socket;
    std::string error;  // empty on success
};

// Tries the resolved addresses in order and returns the first socket that connects. When none
// does, the error is that of the last address tried.
TcpOutcome tcp_connect(const ProbeTarget& target, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string port = std::to_string(target.port);
    const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &raw);
    std::unique_ptr<addrinfo, AddrFree> addresses(raw);
    if (rc != 0) return {Fd{}, fmt::format("dns error: {}", gai_strerror(rc))};
    std::string last = "no address";
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        // Non-blocking, so that connect() returns at once and the wait for it can be bounded; the
        // TLS steps later rely on the same mode.
        Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (s.fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
            // EINPROGRESS is the normal start of a non-blocking connect; any other error is final
            // for this address.
            if (errno != EINPROGRESS) {
                last = std::strerror(errno);
                continue;
            }
            if (!wait_for(s.fd, POLLOUT, deadline)) {
                last = "connection timed out";
                continue;
            }
            // A writable socket only says that the attempt has ended. SO_ERROR holds its result: 0
            // when connected, or for example ECONNREFUSED, which becomes "Connection refused".
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                last = std::strerror(error);
                continue;
            }
        }
        return {std::move(s), {}};
    }
    return {Fd{}, fmt::format("tcp connect error: {}", last)};
}

/// How a rejected server certificate is named: "UnknownIssuer" when its chain leads to no
/// trusted root, "InvalidCertificate" with the reason for every other rejection.
std::string certificate_problem(long code) {
    switch (code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "UnknownIssuer";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "InvalidCertificate, expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "InvalidCertificate, not yet valid";
        // The two codes match the two ways tls_probe() sets the expected name: as a host name or
        // as an IP address.
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "InvalidCertificate, not valid for the server name";
        case X509_V_ERR_CERT_REVOKED:
            return "InvalidCertificate, revoked";
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return "InvalidCertificate, bad signature";
        case X509_V_ERR_INVALID_PURPOSE:
            return "InvalidCertificate, not meant for a TLS server";
        default:
            return "InvalidCertificate";
    }
}

// Applies protocol version, trust and client identity to the context. Returns nothing on success,
// or the problem text when the client key cannot be used.
std::optional<std::string> configure(SSL_CTX* ctx, const ProbeTarget& target) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // ALPN's wire form puts a length byte before each name: 2, then the two characters of "h2".
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
    if (target.roots_pem.empty()) {
        SSL_CTX_set_default_verify_paths(ctx);
    } else {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const auto& der : pem_certificates(target.roots_pem).der) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            // The store takes its own reference, so our copy is freed either way; X509_free()
            // accepts null.
            if (cert) X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    }
    // The identity needs both parts; with only one of them the probe connects without a client
    // certificate.
    if (!target.cert_chain_pem.empty() && !target.key_pem.empty()) {
        const auto chain = pem_certificates(target.cert_chain_pem).der;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(chain[i].data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size()));
            if (!cert) continue;
            // The first certificate in the file is taken as the client's own, the following ones
            // as its intermediates.
            if (i == 0) {
                SSL_CTX_use_certificate(ctx, cert);
                X509_free(cert);
            } else {
                SSL_CTX_add0_chain_cert(ctx, cert);  // takes ownership
            }
        }
        BIO* bio = BIO_new_mem_buf(target.key_pem.data(), static_cast<int>(target.key_pem.size()));
        // Returning length 0 makes an encrypted key fail to load instead of letting OpenSSL ask
        // for a passphrase on the terminal.
        auto no_passphrase = [](char*, int, int, void*) -> int { return 0; };
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
        BIO_free(bio);
        // The certificate has to be loaded before this call, since OpenSSL then checks the key
        // against it.
        const bool used = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
        if (!used) return openssl_errors("the client key cannot be used");
    }
    // Drops errors left by the steps above, so that they do not turn up in the reason given for a
    // later failure.
    ERR_clear_error();
    return std::nullopt;
}

// Runs the handshake on a connected non-blocking socket. The descriptor stays the caller's:
// SSL_set_fd() does not make OpenSSL close it.
ProbeReport tls_probe(const ProbeTarget& target, int fd, Clock::time_point deadline) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return {"TLS set-up failed", openssl_errors("TLS set-up failed")};
    if (auto problem = configure(ctx.get(), target)) return {*problem, "TLS set-up failed: " + *problem};
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // SNI carries host names only, so an address is not sent as one; it is checked against the
    // certificate's IP entries instead.
    if (is_ip_address(target.server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target.server_name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), target.server_name.c_str());
        SSL_set1_host(ssl.get(), target.server_name.c_str());
    }
    while (true) {
        // SSL_get_error() also looks at the error queue, so a stale entry could make a mere "want
        // read" look like a protocol failure.
        ERR_clear_error();
        const int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        const int error = SSL_get_error(ssl.get(), rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The handshake may need to read or to write next, whatever step it is in, so the wait
            // follows what OpenSSL asked for and the same call is then repeated.
            if (wait_for(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
            return {"TLS handshake timed out", "TLS handshake failed: no answer from the server in time"};
        }
        // Checked before the general TLS error, because a rejected certificate also surfaces as
        // one, with a less precise reason.
        const long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK) {
            const std::string kind = certificate_problem(verify);
            return {fmt::format("invalid peer certificate: {}", kind),
                    fmt::format("TLS handshake failed: invalid peer certificate: {} (OpenSSL: {})", kind,
                                X509_verify_cert_error_string(verify))};
        }
        const std::string reason = error == SSL_ERROR_SSL
                                       ? openssl_errors("TLS protocol error")
                                       : std::string("the server closed the connection during the TLS handshake");
        return {fmt::format("TLS handshake failed: {}", reason), fmt::format("TLS handshake failed: {}", reason)};
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_length);
    // No selection leaves a length of 0, so the comparison never touches the null pointer.
    if (alpn_length != 2 || std::memcmp(alpn, "h2", 2) != 0) {
        return {"the server did not select the h2 protocol",
                "TLS handshake completed, but the server did not select the application protocol h2 (ALPN)"};
    }
    // A server that rejects our client certificate says so after the TLS 1.3 handshake.
    const auto settle = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    if (wait_for(fd, POLLIN, settle)) {
        char byte = 0;
        ERR_clear_error();
        const int rc = SSL_read(ssl.get(), &byte, 1);
        // A byte read means that the server is talking, for example with its first HTTP/2 frame.
        if (rc <= 0) {
            const int error = SSL_get_error(ssl.get(), rc);
            // OpenSSL 3 reports an end of stream without a TLS close message as a protocol error
            // with this reason. Peeking leaves the entry queued for openssl_errors() below.
            const bool dropped = error == SSL_ERROR_SSL &&
                                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
            if (dropped || error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) {
                ERR_clear_error();
                return {"the server closed the connection after the TLS handshake",
                        "TLS handshake completed, then the server closed the connection (it may require a "
                        "client certificate or reject the one offered)"};
            }
            // What remains, such as "want read" after a session ticket alone, is no rejection and
            // falls through to the success report.
            if (error == SSL_ERROR_SSL) {
                const std::string reason = openssl_errors("TLS protocol error");
                return {fmt::format("TLS connection rejected: {}", reason),
                        fmt::format("TLS handshake completed, then the server rejected the connection: {}", reason)};
            }
        }
    }
    ERR_clear_error();
    return {"the HTTP/2 connection could not be set up",
            "a separate TLS handshake with the server succeeded; the HTTP/2 connection could not be set up"};
}

}  // namespace

ProbeReport probe_connection(const ProbeTarget& target) {
    // One deadline for all stages: if lookup and connect take 1200 ms of 5000, the handshake has
    // 3800 ms left.
    const auto deadline = Clock::now() + target.timeout;
    TcpOutcome tcp = tcp_connect(target, deadline);
    if (!tcp.error.empty()) return {tcp.error, fmt::format("{} (port {})", tcp.error, target.port)};
    if (!target.tls) {
        return {"the HTTP/2 connection could not be set up",
                "the TCP connection succeeded; the HTTP/2 connection could not be set up"};
    }
    // The TcpOutcome still owns the socket during this call and closes it on return.
    return tls_probe(target, tcp.socket.fd, deadline);
}

}  // namespace zelto::grpc::client
