// TLS material checks done with OpenSSL before anything is handed to gRPC or libcurl:
// PEM sections, certificates, private keys, key pairs and TLS server names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace zelto::grpc::client {

/// One "-----BEGIN label-----" section of PEM text.
struct PemSection {
    std::string label;
    std::optional<std::string> der;  ///< decoded body; absent when it is not valid base64
};

/// Every PEM section of `text`, in order; an unterminated section ends the list undecoded.
std::vector<PemSection> pem_sections(std::string_view text);

/// The certificates of PEM text ("CERTIFICATE" sections, other kinds ignored).
struct PemCertificates {
    std::vector<std::string> der;  ///< sections that decode as X.509, in file order
    std::size_t rejected = 0;      ///< "CERTIFICATE" sections that do not decode
};

/// Collects the certificates of PEM text.
PemCertificates pem_certificates(std::string_view text);

/// PEM text holding the given DER certificates.
std::string certificates_to_pem(const std::vector<std::string>& der);

/// The first private key of PEM text in PKCS #1 ("RSA PRIVATE KEY"), SEC1 ("EC PRIVATE KEY")
/// or PKCS #8 ("PRIVATE KEY") form, returned as unencrypted PKCS #8 PEM; fails when there is
/// none or it does not parse.
Result<std::string> first_private_key(std::string_view text);

/// Checks that the private key (PEM) belongs to the certificate (DER).
Result<void> check_key_pair(const std::string& certificate_der, const std::string& key_pem);

/// Text of OpenSSL's pending errors (reasons joined by ": "), clearing the queue.
std::string openssl_errors(std::string_view fallback);

/// True for a textual IPv4 or IPv6 address.
bool is_ip_address(std::string_view text);

/// True for a DNS name usable as a TLS server name (labels of letters, digits, "-", "_").
bool is_dns_name(std::string_view text);

/// Overwrites a secret held in memory before it is released.
void wipe(std::string& secret);

}  // namespace zelto::grpc::client
