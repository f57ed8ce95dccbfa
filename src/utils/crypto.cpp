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

// The library fails only when it cannot allocate or lacks the algorithm; a digest that
// silently came out wrong would be worse than stopping.
void require(int status) {
    if (status != 1) std::abort();
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr));
    return to_hex(digest, length);
}

const EVP_MD* md_of(Algorithm algorithm) { return algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_md5(); }

}  // namespace

std::string hash_sha256(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string md5_hex(std::string_view bytes) { return digest_hex(EVP_md5(), bytes); }

struct StreamingDigest::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
    const EVP_MD* md = nullptr;
};

StreamingDigest::StreamingDigest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->ctx.reset(EVP_MD_CTX_new());
    if (!context_->ctx) std::abort();
    context_->md = md_of(algorithm);
    require(EVP_DigestInit_ex(context_->ctx.get(), context_->md, nullptr));
}

StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&&) noexcept = default;
StreamingDigest::~StreamingDigest() = default;

void StreamingDigest::update(std::string_view bytes) {
    if (!bytes.empty()) require(EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()));
}

std::string StreamingDigest::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_->ctx.get(), digest, &length));
    require(EVP_DigestInit_ex(context_->ctx.get(), context_->md, nullptr));
    return to_hex(digest, length);
}

}  // namespace zelto::utils::crypto
