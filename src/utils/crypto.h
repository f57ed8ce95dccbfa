// Digests as lower-case hexadecimal text, the form in which every caller compares them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::utils::crypto {

/// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string hash_sha256(std::string_view bytes);

/// MD5 of `bytes` as 32 lower-case hexadecimal characters.
std::string md5_hex(std::string_view bytes);

/// A digest of fixed size: the first 16 bytes of a SHA-256.
using ShortDigest = std::array<unsigned char, 16>;

/// The ShortDigest of `bytes`, for memories that must tell texts (names, detections) apart
/// without keeping them, in bounded space.
ShortDigest short_digest(std::string_view bytes);

/// The hash of a ShortDigest in unordered containers: its first bytes, already uniform.
struct ShortDigestHash {
    std::size_t operator()(const ShortDigest& digest) const noexcept;
};

/// The digest algorithms offered.
enum class Algorithm { sha256, md5 };

/// A digest computed over bytes given piece by piece; the result equals the one-shot digest
/// of all the pieces joined. Movable, not copyable.
class StreamingDigest {
public:
    /// A fresh digest of `algorithm`.
    explicit StreamingDigest(Algorithm algorithm);
    StreamingDigest(StreamingDigest&&) noexcept;
    StreamingDigest& operator=(StreamingDigest&&) noexcept;
    ~StreamingDigest();

    /// Adds the next bytes.
    void update(std::string_view bytes);

    /// The digest of everything added, as lower-case hexadecimal; the digest then starts
    /// afresh, as if newly made.
    std::string finish_hex();

    /// The library's context of one digest (kept per thread for reuse once a digest ends).
    struct Context;

private:
    std::unique_ptr<Context> context_;
};

}  // namespace zelto::utils::crypto
