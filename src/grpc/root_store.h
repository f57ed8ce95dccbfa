// RootCertStore: the trusted root certificates of a REST client, collected from PEM files
// and handed to the HTTP client as one PEM bundle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::grpc::client {

/// Where this platform keeps its trusted root certificates.
inline constexpr const char* kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

/// A set of trusted root certificates.
class RootCertStore {
public:
    /// Adds every "CERTIFICATE" section of PEM text that decodes; returns how many were added.
    std::size_t add_pem(std::string_view pem);
    /// Number of certificates held.
    std::size_t size() const { return der_.size(); }
    /// The certificates as one PEM text.
    std::string to_pem() const;

private:
    std::vector<std::string> der_;
};

}  // namespace zelto::grpc::client
