#include "hash_list/digest_set.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelto::hash_list {

namespace {

// Below this many entries a plain binary search is as quick as the index is large.
constexpr std::size_t kIndexFrom = 1u << 16;
constexpr std::size_t kBuckets = 1u << 16;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The raw bytes of a hexadecimal digest of exactly 2 * N characters.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> digest{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

template <std::size_t N>
std::size_t bucket_of(const std::array<std::uint8_t, N>& digest) {
    return static_cast<std::size_t>(digest[0]) << 8 | digest[1];
}

}  // namespace

template <std::size_t N>
SortedDigests<N>::SortedDigests(SortedDigests&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      starts_(std::move(other.starts_)) {}

template <std::size_t N>
SortedDigests<N>& SortedDigests<N>::operator=(SortedDigests&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        count_ = std::exchange(other.count_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        starts_ = std::move(other.starts_);
    }
    return *this;
}

template <std::size_t N>
SortedDigests<N>::~SortedDigests() {
    std::free(data_);
}

template <std::size_t N>
void SortedDigests<N>::add(const Digest& digest) {
    static_assert(std::is_trivially_copyable_v<Digest>);
    if (count_ == capacity_) {
        const std::size_t grown = capacity_ < 1024 ? 1024 : capacity_ * 2;
        // A large block lives in its own mapping: realloc remaps its pages instead of
        // copying them, so growing never holds the array twice.
        auto* bigger = static_cast<Digest*>(std::realloc(data_, grown * sizeof(Digest)));
        if (bigger == nullptr) throw std::bad_alloc();
        data_ = bigger;
        capacity_ = grown;
    }
    data_[count_++] = digest;
}

template <std::size_t N>
void SortedDigests<N>::seal() {
    std::sort(data_, data_ + count_);
    count_ = static_cast<std::size_t>(std::unique(data_, data_ + count_) - data_);
    if (count_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    } else if (count_ < capacity_) {
        if (auto* fitted = static_cast<Digest*>(std::realloc(data_, count_ * sizeof(Digest)))) {
            data_ = fitted;
            capacity_ = count_;
        }
    }
    starts_.clear();
    if (count_ >= kIndexFrom) {
        starts_.assign(kBuckets + 1, 0);
        for (std::size_t i = 0; i < count_; ++i) ++starts_[bucket_of(data_[i]) + 1];
        for (std::size_t b = 0; b < kBuckets; ++b) starts_[b + 1] += starts_[b];
    }
}

template <std::size_t N>
bool SortedDigests<N>::contains(const Digest& digest) const {
    const Digest* first = data_;
    const Digest* last = data_ + count_;
    if (!starts_.empty()) {
        const std::size_t bucket = bucket_of(digest);
        first = data_ + starts_[bucket];
        last = data_ + starts_[bucket + 1];
    }
    return std::binary_search(first, last, digest);
}

template <std::size_t N>
bool SortedDigests<N>::operator==(const SortedDigests& other) const {
    return count_ == other.count_ && std::equal(data_, data_ + count_, other.data_);
}

template class SortedDigests<32>;
template class SortedDigests<16>;

DigestSet::DigestSet(std::initializer_list<std::string_view> texts) {
    DigestSetBuilder builder;
    for (const auto text : texts) builder.add(text);
    *this = builder.build();
}

bool DigestSet::contains(std::string_view text) const {
    if (!digests_) return false;
    if (auto sha256 = decode<32>(text)) return digests_->sha256.contains(*sha256);
    if (auto md5 = decode<16>(text)) return digests_->md5.contains(*md5);
    return false;
}

bool DigestSet::operator==(const DigestSet& other) const {
    if (digests_ == other.digests_) return true;
    if (size() != other.size()) return false;
    if (!digests_ || !other.digests_) return true;  // both empty
    return digests_->sha256 == other.digests_->sha256 && digests_->md5 == other.digests_->md5;
}

bool DigestSetBuilder::add(std::string_view text) {
    if (auto sha256 = decode<32>(text)) {
        sha256_.add(*sha256);
        return true;
    }
    if (auto md5 = decode<16>(text)) {
        md5_.add(*md5);
        return true;
    }
    return false;
}

DigestSet DigestSetBuilder::build() {
    auto digests = std::make_shared<DigestSet::Digests>();
    digests->sha256 = std::move(sha256_);
    digests->md5 = std::move(md5_);
    digests->sha256.seal();
    digests->md5.seal();
    DigestSet set;
    set.digests_ = std::move(digests);
    return set;
}

}  // namespace zelto::hash_list
