#include "utils/crypto.h"

#include <openssl/evp.h>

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

// The implementations fetched once for the process: a digest started from EVP_sha256() or
// EVP_md5() looks its implementation up again every time.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md != nullptr ? md : fallback;
}

const EVP_MD* md_of(Algorithm algorithm) {
    static const EVP_MD* const sha256 = fetched("SHA256", EVP_sha256());
    static const EVP_MD* const md5 = fetched("MD5", EVP_md5());
    return algorithm == Algorithm::sha256 ? sha256 : md5;
}

}  // namespace

std::string hash_sha256(std::string_view bytes) { return digest_hex(md_of(Algorithm::sha256), bytes); }

std::string md5_hex(std::string_view bytes) { return digest_hex(md_of(Algorithm::md5), bytes); }

ShortDigest short_digest(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_Digest(bytes.data(), bytes.size(), digest, &length, md_of(Algorithm::sha256), nullptr));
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
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
    const EVP_MD* md = nullptr;
};

namespace {

// Each thread keeps the contexts of its last digests for the next ones: a digest of a
// small file otherwise costs more in making and freeing its context (three allocations)
// than in hashing. A context started again with the same algorithm keeps its state's room.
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
    const EVP_MD* md = md_of(algorithm);
    auto& kept = kept_contexts().contexts;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if ((*it)->md == md) {
            context_ = std::move(*it);
            kept.erase(it);
            break;
        }
    }
    if (!context_) {
        context_ = std::make_unique<Context>();
        context_->ctx.reset(EVP_MD_CTX_new());
        if (!context_->ctx) std::abort();
        context_->md = md;
    }
    require(EVP_DigestInit_ex(context_->ctx.get(), context_->md, nullptr));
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
