// One diagnostic connection to the server, made after the gRPC channel failed to connect:
// the gRPC library does not say why, so a plain TCP connection (and, for TLS, one OpenSSL
// handshake with the same roots, identity and server name) tells the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelto::grpc::client {

/// What to probe.
struct ProbeTarget {
    std::string host;                  ///< host name or address (no brackets)
    std::uint16_t port = 0;
    bool tls = false;
    std::string server_name;           ///< TLS server name (SNI and verification)
    std::string roots_pem;             ///< trusted roots; empty means OpenSSL's default paths
    std::string cert_chain_pem;        ///< client identity, used when both are non-empty
    std::string key_pem;
    std::chrono::milliseconds timeout{5000};
};

/// The cause found, as a short text and a longer one with its chain of causes. A rejected
/// server certificate is named "UnknownIssuer" or "InvalidCertificate" with its reason.
struct ProbeReport {
    std::string summary;
    std::string detail;
};

/// Connects once (TCP, then the TLS handshake when asked) and describes what went wrong.
ProbeReport probe_connection(const ProbeTarget& target);

}  // namespace zelto::grpc::client
