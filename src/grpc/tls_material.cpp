/*
 * Turns PEM text into checked certificates and keys and back again. pem_sections() splits the text
 * and decodes base64; the certificate and key functions pick their sections by label and let
 * OpenSSL parse the bytes. Certificates travel between callers as DER strings, private keys as
 * PEM. Functions that may leave OpenSSL errors behind either clear the thread's error queue or
 * drain it into their message through openssl_errors().
 */
#include "grpc/tls_material.h"

#include <memory>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zelto::grpc::client {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Strict decoding: only blanks, tabs and line ends are skipped, and any other foreign character
// makes the whole section invalid.
std::optional<std::string> base64_decode(std::string_view body) {
    std::string clean;
    clean.reserve(body.size());
    for (const char c : body) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!alphabet) return std::nullopt;  // headers (encrypted keys) or garbage
        clean.push_back(c);
    }
    // Padded base64 comes in groups of four characters, each giving up to three bytes.
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock() counts padding as zero bytes, so they are cut off here: "TQ==" yields 3
    // bytes, less 2, which leaves the single byte "M".
    std::size_t padding = 0;
    if (clean.ends_with("==")) {
        padding = 2;
    } else if (clean.ends_with("=")) {
        padding = 1;
    }
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

X509Ptr parse_certificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509() moves the pointer past what it parsed; bytes left over after the certificate make
    // it invalid.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    return cert;
}

PkeyPtr parse_key_pem(const std::string& pem) {
    // The BIO reads the string in place without copying it, so the string must outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    // The empty passphrase callback keeps OpenSSL from ever prompting on the terminal.
    auto no_passphrase = [](char*, int, int, void*) -> int { return 0; };
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

}  // namespace

// Returns the sections in file order; text between them is ignored. A section whose body does not
// decode is kept without its bytes, so callers can tell a broken section from an absent one.
std::vector<PemSection> pem_sections(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::vector<PemSection> sections;
    std::size_t pos = 0;
    while (true) {
        const std::size_t begin = text.find(kBegin, pos);
        if (begin == std::string_view::npos) break;
        const std::size_t label_start = begin + kBegin.size();
        const std::size_t label_end = text.find(kDashes, label_start);
        if (label_end == std::string_view::npos) break;
        PemSection section{std::string(text.substr(label_start, label_end - label_start)), std::nullopt};
        const std::size_t body_start = label_end + kDashes.size();
        // The end marker has to repeat the label of its beginning.
        const std::string end_marker = "-----END " + section.label + "-----";
        const std::size_t end = text.find(end_marker, body_start);
        // A missing end marker, or a label running over a line end, gives one last section without
        // bytes and ends the scan, as there is no reliable place to resume.
        if (end == std::string_view::npos || section.label.find('\n') != std::string::npos) {
            sections.push_back(std::move(section));
            break;
        }
        section.der = base64_decode(text.substr(body_start, end - body_start));
        sections.push_back(std::move(section));
        pos = end + end_marker.size();
    }
    return sections;
}

PemCertificates pem_certificates(std::string_view text) {
    PemCertificates result;
    for (auto& section : pem_sections(text)) {
        if (section.label != "CERTIFICATE") continue;
        // A section counts as a certificate only if both the base64 and the X.509 parsing succeed;
        // otherwise it adds to the rejected count.
        if (section.der && parse_certificate(*section.der)) {
            result.der.push_back(std::move(*section.der));
        } else {
            ++result.rejected;
        }
    }
    ERR_clear_error();
    return result;
}

std::string certificates_to_pem(const std::vector<std::string>& der) {
    std::string pem;
    for (const auto& one : der) {
        X509Ptr cert = parse_certificate(one);
        if (!cert) continue;
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) continue;
        char* data = nullptr;
        // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is
        // freed.
        const long n = BIO_get_mem_data(bio.get(), &data);
        pem.append(data, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return pem;
}

// Decides on the first section with one of the three labels; if that one fails, later ones are not
// tried. "ENCRYPTED PRIVATE KEY" is passed over, while an older encrypted key fails as invalid PEM
// because its header lines are not base64.
Result<std::string> first_private_key(std::string_view text) {
    for (auto& section : pem_sections(text)) {
        if (section.label != "RSA PRIVATE KEY" && section.label != "EC PRIVATE KEY" &&
            section.label != "PRIVATE KEY") {
            continue;
        }
        if (!section.der) return make_error("the private key is not valid PEM");
        const auto* p = reinterpret_cast<const unsigned char*>(section.der->data());
        // Detects the key type from the bytes, so the label does not matter beyond the selection
        // above.
        PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(section.der->size())));
        // Wiped before the result is examined, so that the failure paths are covered too.
        wipe(*section.der);
        if (!key) return make_error(openssl_errors("the private key cannot be parsed"));
        BioPtr bio(BIO_new(BIO_s_secmem()));
        // Written without a cipher as PKCS#8, so the result is labelled "PRIVATE KEY" whichever
        // label the input had.
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            return make_error(openssl_errors("the private key cannot be encoded"));
        }
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        std::string pem(data, static_cast<std::size_t>(n));
        // Cleansed only after the copy above, since the data pointer refers to this same buffer.
        OPENSSL_cleanse(data, static_cast<std::size_t>(n));
        return pem;
    }
    return make_error("no private key found");
}

Result<void> check_key_pair(const std::string& certificate_der, const std::string& key_pem) {
    X509Ptr cert = parse_certificate(certificate_der);
    if (!cert) return make_error(openssl_errors("the certificate cannot be parsed"));
    PkeyPtr key = parse_key_pem(key_pem);
    if (!key) return make_error(openssl_errors("the private key cannot be parsed"));
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        return make_error(openssl_errors("the private key does not match the certificate"));
    }
    return ok_result();
}

// Empties the thread's error queue, oldest entry first, and joins the reasons with ": ". A second
// call therefore gives just the fallback, unless new errors came in between.
std::string openssl_errors(std::string_view fallback) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!reason) continue;
        if (!text.empty()) text += ": ";
        text += reason;
    }
    return text.empty() ? std::string(fallback) : text;
}

bool is_ip_address(std::string_view text) {
    // inet_pton() needs a zero-terminated string, which a view does not guarantee. The 16-byte
    // buffer fits an IPv6 address, the larger of the two.
    const std::string copy(text);
    unsigned char buffer[16];
    return inet_pton(AF_INET, copy.c_str(), buffer) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

bool is_dns_name(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

void wipe(std::string& secret) {
    // clear() alone would leave the characters in memory, and it resets the size that the
    // overwrite needs, so the overwrite comes first.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace zelto::grpc::client
