#include "utils/crypto.h"

// The digest functions of the library's lower level: the EVP layer looks up an engine
// and a provider and allocates a provider context at every start of a digest, which for
// the small files the watch reads costs many times the hashing itself (tens of
// microseconds on a cold path). The same block functions do the hashing either way.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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

/// The digest of `bytes` in `out` (room for a SHA-256); its length. Through the starts,
/// updates and ends: the library's one-call SHA256() and MD5() look the algorithm up by its
/// name at every call.
unsigned int digest_of(Algorithm algorithm, std::string_view bytes, unsigned char* out) {
    if (algorithm == Algorithm::sha256) {
        SHA256_CTX context;
        if (SHA256_Init(&context) != 1) std::abort();
        SHA256_Update(&context, bytes.data(), bytes.size());
        SHA256_Final(out, &context);
        return SHA256_DIGEST_LENGTH;
    }
    MD5_CTX context;
    if (MD5_Init(&context) != 1) std::abort();
    MD5_Update(&context, bytes.data(), bytes.size());
    MD5_Final(out, &context);
    return MD5_DIGEST_LENGTH;
}

}  // namespace

std::string hash_sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    return to_hex(digest, digest_of(Algorithm::sha256, bytes, digest));
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    return to_hex(digest, digest_of(Algorithm::md5, bytes, digest));
}

ShortDigest short_digest(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    digest_of(Algorithm::sha256, bytes, digest);
    ShortDigest out{};
    std::copy_n(digest, out.size(), out.begin());
    return out;
}

std::size_t ShortDigestHash::operator()(const ShortDigest& digest) const noexcept {
    std::size_t hash = 0;
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
}

struct StreamingDigest::Context {
    Algorithm algorithm = Algorithm::sha256;
    SHA256_CTX sha256{};
    MD5_CTX md5{};

    void start() {
        // The library's starts cannot fail; a digest that silently came out wrong would be
        // worse than stopping.
        const int started = algorithm == Algorithm::sha256 ? SHA256_Init(&sha256) : MD5_Init(&md5);
        if (started != 1) std::abort();
    }
};

namespace {

// Each thread keeps the contexts of its last digests for the next ones: a digest of a
// small file then costs no allocation.
constexpr std::size_t kKeptContexts = 4;

struct KeptContexts {
    std::vector<std::unique_ptr<StreamingDigest::Context>> contexts;
};

KeptContexts& kept_contexts() {
    thread_local KeptContexts kept;
    return kept;
}

}  // namespace

StreamingDigest::StreamingDigest(Algorithm algorithm) {
    auto& kept = kept_contexts().contexts;
    if (!kept.empty()) {
        context_ = std::move(kept.back());
        kept.pop_back();
    } else {
        context_ = std::make_unique<Context>();
    }
    context_->algorithm = algorithm;
    context_->start();
}

StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&& other) noexcept {
    if (this != &other) {
        StreamingDigest old(std::move(*this));
        context_ = std::move(other.context_);
    }
    return *this;
}

StreamingDigest::~StreamingDigest() {
    if (!context_) return;
    auto& kept = kept_contexts().contexts;
    if (kept.size() < kKeptContexts) kept.push_back(std::move(context_));
}

void StreamingDigest::update(std::string_view bytes) {
    if (bytes.empty()) return;
    if (context_->algorithm == Algorithm::sha256) {
        SHA256_Update(&context_->sha256, bytes.data(), bytes.size());
    } else {
        MD5_Update(&context_->md5, bytes.data(), bytes.size());
    }
}

std::string StreamingDigest::finish_hex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (context_->algorithm == Algorithm::sha256) {
        SHA256_Final(digest, &context_->sha256);
        length = SHA256_DIGEST_LENGTH;
    } else {
        MD5_Final(digest, &context_->md5);
        length = MD5_DIGEST_LENGTH;
    }
    context_->start();
    return to_hex(digest, length);
}

}  // namespace zelto::utils::crypto
