#include "utils/crypto.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zelto::utils::crypto {

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(static_cast<std::size_t>(length) * 2, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Fails only when the library cannot allocate or lacks the algorithm; a digest that
    // silently came out wrong would be worse than stopping.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) std::abort();
    return to_hex(digest, length);
}

}  // namespace

std::string hash_sha256(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string md5_hex(std::string_view bytes) { return digest_hex(EVP_md5(), bytes); }

}  // namespace zelto::utils::crypto
