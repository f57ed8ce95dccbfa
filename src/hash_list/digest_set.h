// A compact set of file digests: SHA-256 digests (32 bytes each) and MD5 digests (16 bytes
// each) kept as raw bytes in two sorted flat arrays, with an index on their first two bytes
// so that a lookup touches one small run of entries. A list of millions of digests costs
// about its digests' own size, and copies of a set share it. The arrays are either the
// set's own memory or a read-only view into a mapped file (hash_list/set_file.h) that the
// set keeps alive. Texts that are no digest (not 64 or 32 hexadecimal characters) can never
// equal a file's digest and are not kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zelto::hash_list {

/// Digests of one length in a sorted flat array of raw bytes, without duplicates.
template <std::size_t N>
class SortedDigests {
public:
    using Digest = std::array<std::uint8_t, N>;

    SortedDigests() = default;
    SortedDigests(SortedDigests&& other) noexcept;
    SortedDigests& operator=(SortedDigests&& other) noexcept;
    SortedDigests(const SortedDigests&) = delete;
    SortedDigests& operator=(const SortedDigests&) = delete;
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

    /// Entries from which an index is kept; below, a plain binary search is as quick.
    static constexpr std::size_t kIndexFrom = std::size_t{1} << 16;
    /// Entries of the index: one start per value of the first two bytes, and the end.
    static constexpr std::size_t kIndexEntries = (std::size_t{1} << 16) + 1;

    /// The sorted digests (after seal()).
    const Digest* data() const { return data_; }
    /// The index (kIndexEntries starts), or null for a set too small to have one.
    const std::uint32_t* index() const { return starts_; }

    /// A view of `count` sorted digests at `data` with `index` (null below kIndexFrom),
    /// memory that the caller keeps alive and unchanged; none when the index does not fit
    /// the digests (not rising, or pointing past them).
    static std::optional<SortedDigests> view(const Digest* data, std::size_t count, const std::uint32_t* index);

private:
    // Own memory, a mapping of its own (grown and shrunk by remapping); null for a view.
    Digest* owned_ = nullptr;
    const Digest* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    // starts_[b] is the first entry whose first two bytes are b; null for small sets.
    const std::uint32_t* starts_ = nullptr;
    std::vector<std::uint32_t> owned_starts_;
};

/// The hash set: lower-case hexadecimal SHA-256 and MD5 digests as raw bytes. The digests
/// never change once the set is made, so copies share them.
class DigestSet {
public:
    DigestSet() = default;
    /// The digests among `texts` (for small fixed sets); other texts are left out.
    DigestSet(std::initializer_list<std::string_view> texts);

    /// Whether `text`, a digest in hexadecimal of either case, is in the set. Anything
    /// else (empty, another length, other characters) is not.
    bool contains(std::string_view text) const;
    /// Distinct digests held.
    std::size_t size() const { return digests_ ? digests_->sha256.size() + digests_->md5.size() : 0; }
    bool empty() const { return size() == 0; }
    /// Same digests.
    bool operator==(const DigestSet& other) const;
    /// Whether both share the very same digests (one was copied from the other).
    bool shares_digests_with(const DigestSet& other) const { return digests_ == other.digests_; }

    /// The SHA-256 digests, sorted (empty for an empty set).
    const SortedDigests<32>& sha256() const;
    /// The MD5 digests, sorted.
    const SortedDigests<16>& md5() const;
    /// Whether the digests are a view into a mapped file rather than the set's own memory.
    bool is_mapped() const { return digests_ && digests_->keep_alive != nullptr; }
    /// Lets the pages of a mapped set leave the process's resident memory (they stay in the
    /// page cache and come back on the next lookup); nothing for a set in its own memory.
    void release_resident() const;

    /// The set over the views `sha256` and `md5` into memory that `keep_alive` holds.
    static DigestSet of_views(SortedDigests<32> sha256, SortedDigests<16> md5, std::shared_ptr<const void> keep_alive,
                              const void* mapped = nullptr, std::size_t mapped_bytes = 0);

private:
    friend class DigestSetBuilder;
    struct Digests {
        SortedDigests<32> sha256;
        SortedDigests<16> md5;
        // What keeps a view's memory alive (the mapping), and that memory.
        std::shared_ptr<const void> keep_alive;
        const void* mapped = nullptr;
        std::size_t mapped_bytes = 0;
    };
    std::shared_ptr<const Digests> digests_;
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
    SortedDigests<32> sha256_;
    SortedDigests<16> md5_;
};

}  // namespace zelto::hash_list
