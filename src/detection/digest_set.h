// A compact set of file digests: SHA-256 digests (32 bytes each) and MD5 digests (16 bytes
// each) kept as raw bytes in two sorted flat arrays, with an index on their first two bytes
// so that a lookup touches one small run of entries. A list of millions of digests costs
// about its digests' own size. Texts that are no digest (not 64 or 32 hexadecimal
// characters) can never equal a file's digest and are not kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace zelto::detection::ioc {

/// Digests of one length in a sorted flat array of raw bytes, without duplicates.
template <std::size_t N>
class SortedDigests {
public:
    using Digest = std::array<std::uint8_t, N>;

    SortedDigests() = default;
    SortedDigests(SortedDigests&& other) noexcept;
    SortedDigests& operator=(SortedDigests&& other) noexcept;
    SortedDigests(const SortedDigests& other);
    SortedDigests& operator=(const SortedDigests& other);
    ~SortedDigests();

    /// Adds one digest; seal() must follow before lookups.
    void add(const Digest& digest);
    /// Sorts, drops duplicates, gives back spare room and builds the index.
    void seal();
    /// Whether `digest` is held (after seal()).
    bool contains(const Digest& digest) const;
    /// Digests held.
    std::size_t size() const { return count_; }
    /// Same digests.
    bool operator==(const SortedDigests& other) const;

private:
    // malloc'd, so that growing and shrinking a large array moves pages, not bytes.
    Digest* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    // starts_[b] is the first entry whose first two bytes are b; empty for small sets.
    std::vector<std::uint32_t> starts_;
};

/// The hash set: lower-case hexadecimal SHA-256 and MD5 digests as raw bytes.
class DigestSet {
public:
    DigestSet() = default;
    /// The digests among `texts` (for small fixed sets); other texts are left out.
    DigestSet(std::initializer_list<std::string_view> texts);

    /// Whether `text`, a digest in hexadecimal of either case, is in the set. Anything
    /// else (empty, another length, other characters) is not.
    bool contains(std::string_view text) const;
    /// Distinct digests held.
    std::size_t size() const { return sha256_.size() + md5_.size(); }
    bool empty() const { return size() == 0; }
    bool operator==(const DigestSet& other) const = default;

private:
    friend class DigestSetBuilder;
    SortedDigests<32> sha256_;
    SortedDigests<16> md5_;
};

/// Collects digests one by one and makes the set.
class DigestSetBuilder {
public:
    /// Adds `text` when it is a digest in hexadecimal of either case (64 or 32 characters);
    /// false when it is not and was left out.
    bool add(std::string_view text);
    /// The set of what was added, duplicates collapsed; the builder is left empty.
    DigestSet build();

private:
    DigestSet set_;
};

}  // namespace zelto::detection::ioc
