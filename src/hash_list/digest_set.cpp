#include "hash_list/digest_set.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelto::hash_list {

namespace {

constexpr std::size_t kBuckets = std::size_t{1} << 16;

#if !defined(__SSE2__)
// The value of each hexadecimal character, -1 for any other byte.
struct HexTable {
    std::int8_t value[256];
    constexpr HexTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<std::int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<std::int8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<std::int8_t>(c - 'A' + 10);
    }
};
constexpr HexTable kHex;
#endif

#if defined(__SSE2__)
// Sixteen hexadecimal characters at `in` as eight bytes at `out`; false when one of them is
// no hexadecimal digit.
bool decode_sixteen(const char* in, std::uint8_t* out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Bytes from 0x80 up compare as negative, below every range here.
    const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                           _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                            _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xFFFF) return false;
    const __m128i value = _mm_or_si128(_mm_and_si128(is_digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                                       _mm_and_si128(is_letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
    // Each 16-bit lane holds a pair: its first character (the high half) in the low byte.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4);
    const __m128i low = _mm_srli_epi16(value, 8);
    const __m128i pairs = _mm_or_si128(high, low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return true;
}
#endif

// The raw bytes of a hexadecimal digest of exactly 2 * N characters.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> digest{};
#if defined(__SSE2__)
    for (std::size_t i = 0; i < N; i += 8) {
        if (!decode_sixteen(text.data() + 2 * i, digest.data() + i)) return std::nullopt;
    }
#else
    // Any byte that is no hexadecimal digit makes its value negative: one test at the end.
    int bad = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const int high = kHex.value[static_cast<unsigned char>(text[2 * i])];
        const int low = kHex.value[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= high | low;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (bad < 0) return std::nullopt;
#endif
    return digest;
}

template <std::size_t N>
std::size_t bucket_of(const std::array<std::uint8_t, N>& digest) {
    return static_cast<std::size_t>(digest[0]) << 8 | digest[1];
}

// Orders digests as their bytes do; the first eight bytes, read as one big-endian number,
// decide almost every comparison.
template <std::size_t N>
bool digest_less(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    return std::memcmp(a.data() + 8, b.data() + 8, N - 8) < 0;
}

// Moves each of `count` digests into the run of its byte `at` (an in-place radix pass, so
// no second array is needed); `runs[v]` becomes the first entry of value v, runs[256] the end.
template <std::size_t N>
void spread_by_byte(std::array<std::uint8_t, N>* data, std::size_t count, std::size_t at,
                    std::array<std::size_t, 257>& runs) {
    runs.fill(0);
    for (std::size_t i = 0; i < count; ++i) ++runs[data[i][at] + 1];
    for (std::size_t v = 0; v < 256; ++v) runs[v + 1] += runs[v];
    std::array<std::size_t, 256> next;
    std::copy(runs.begin(), runs.end() - 1, next.begin());
    for (std::size_t v = 0; v < 256; ++v) {
        while (next[v] < runs[v + 1]) {
            auto& entry = data[next[v]];
            const std::size_t home = entry[at];
            if (home == v) {
                ++next[v];
            } else {
                std::swap(entry, data[next[home]++]);
            }
        }
    }
}

// Sorts `count` digests in place: a radix pass on the first byte over the whole array
// (256 runs, each written in order, so the moves stay close to the caches), a second on the
// next byte within each run (which fits the caches), then each run of equal first two bytes
// on its own. Fills `starts` with the first entry of each value of the first two bytes.
template <std::size_t N>
void sort_digests(std::array<std::uint8_t, N>* data, std::size_t count, std::vector<std::uint32_t>& starts) {
    starts.assign(kBuckets + 1, 0);
    std::array<std::size_t, 257> outer;
    spread_by_byte(data, count, 0, outer);
    for (std::size_t high = 0; high < 256; ++high) {
        auto* run = data + outer[high];
        const std::size_t size = outer[high + 1] - outer[high];
        std::array<std::size_t, 257> inner;
        spread_by_byte(run, size, 1, inner);
        for (std::size_t low = 0; low < 256; ++low) {
            std::sort(run + inner[low], run + inner[low + 1], digest_less<N>);
            starts[high << 8 | low] = static_cast<std::uint32_t>(outer[high] + inner[low]);
        }
    }
    starts[kBuckets] = static_cast<std::uint32_t>(count);
}

// The digest arrays live in mappings of their own: growing one remaps its pages instead of
// copying them, so it is never held twice, and huge pages are asked for, since millions of
// digests written once each would otherwise cost a page fault per 4 KiB.
void* map_array(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

void* remap_array(void* block, std::size_t old_bytes, std::size_t new_bytes) {
    if (block == nullptr) return map_array(new_bytes);
    void* moved = ::mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    if (new_bytes > old_bytes) (void)::madvise(moved, new_bytes, MADV_HUGEPAGE);
    return moved;
}

void unmap_array(void* block, std::size_t bytes) {
    if (block != nullptr) ::munmap(block, bytes);
}

}  // namespace

template <std::size_t N>
SortedDigests<N>::SortedDigests(SortedDigests&& other) noexcept
    : owned_(std::exchange(other.owned_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      starts_(std::exchange(other.starts_, nullptr)),
      owned_starts_(std::move(other.owned_starts_)) {}

template <std::size_t N>
SortedDigests<N>& SortedDigests<N>::operator=(SortedDigests&& other) noexcept {
    if (this != &other) {
        unmap_array(owned_, capacity_ * sizeof(Digest));
        owned_ = std::exchange(other.owned_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        count_ = std::exchange(other.count_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        starts_ = std::exchange(other.starts_, nullptr);
        owned_starts_ = std::move(other.owned_starts_);
    }
    return *this;
}

template <std::size_t N>
SortedDigests<N>::~SortedDigests() {
    unmap_array(owned_, capacity_ * sizeof(Digest));
}

template <std::size_t N>
void SortedDigests<N>::add(const Digest& digest) {
    static_assert(std::is_trivially_copyable_v<Digest>);
    if (count_ == capacity_) {
        const std::size_t grown = capacity_ < 1024 ? 1024 : capacity_ * 2;
        auto* bigger =
            static_cast<Digest*>(remap_array(owned_, capacity_ * sizeof(Digest), grown * sizeof(Digest)));
        owned_ = bigger;
        data_ = bigger;
        capacity_ = grown;
    }
    owned_[count_++] = digest;
}

template <std::size_t N>
void SortedDigests<N>::seal() {
    if (count_ >= kIndexFrom) {
        sort_digests(owned_, count_, owned_starts_);
    } else {
        std::sort(owned_, owned_ + count_, digest_less<N>);
    }
    const std::size_t before = count_;
    count_ = static_cast<std::size_t>(std::unique(owned_, owned_ + count_) - owned_);
    if (count_ == 0) {
        unmap_array(owned_, capacity_ * sizeof(Digest));
        owned_ = nullptr;
        capacity_ = 0;
    } else if (count_ < capacity_) {
        owned_ = static_cast<Digest*>(remap_array(owned_, capacity_ * sizeof(Digest), count_ * sizeof(Digest)));
        capacity_ = count_;
    }
    data_ = owned_;
    if (count_ < kIndexFrom) {
        owned_starts_.clear();
        owned_starts_.shrink_to_fit();
    } else if (count_ != before || owned_starts_.empty()) {
        // Duplicates moved the entries: the buckets are counted again.
        owned_starts_.assign(kBuckets + 1, 0);
        for (std::size_t i = 0; i < count_; ++i) ++owned_starts_[bucket_of(data_[i]) + 1];
        for (std::size_t b = 0; b < kBuckets; ++b) owned_starts_[b + 1] += owned_starts_[b];
    }
    starts_ = owned_starts_.empty() ? nullptr : owned_starts_.data();
}

template <std::size_t N>
bool SortedDigests<N>::contains(const Digest& digest) const {
    const Digest* first = data_;
    const Digest* last = data_ + count_;
    if (starts_ != nullptr) {
        const std::size_t bucket = bucket_of(digest);
        first = data_ + starts_[bucket];
        last = data_ + starts_[bucket + 1];
    }
    return std::binary_search(first, last, digest, digest_less<N>);
}

template <std::size_t N>
bool SortedDigests<N>::operator==(const SortedDigests& other) const {
    return count_ == other.count_ && (count_ == 0 || std::memcmp(data_, other.data_, count_ * sizeof(Digest)) == 0);
}

template <std::size_t N>
std::optional<SortedDigests<N>> SortedDigests<N>::view(const Digest* data, std::size_t count,
                                                        const std::uint32_t* index) {
    if ((count >= kIndexFrom) != (index != nullptr)) return std::nullopt;
    if (index != nullptr) {
        // A lookup reads between two neighbouring starts: they must rise and end at `count`.
        if (index[0] != 0 || index[kIndexEntries - 1] != count) return std::nullopt;
        for (std::size_t b = 0; b + 1 < kIndexEntries; ++b) {
            if (index[b] > index[b + 1]) return std::nullopt;
        }
    }
    SortedDigests view;
    view.data_ = count == 0 ? nullptr : data;
    view.count_ = count;
    view.starts_ = index;
    return view;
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

const SortedDigests<32>& DigestSet::sha256() const {
    static const SortedDigests<32> kNone;
    return digests_ ? digests_->sha256 : kNone;
}

const SortedDigests<16>& DigestSet::md5() const {
    static const SortedDigests<16> kNone;
    return digests_ ? digests_->md5 : kNone;
}

void DigestSet::release_resident() const {
    if (!digests_ || digests_->mapped == nullptr || digests_->mapped_bytes == 0) return;
    // Read-only pages of a file: dropped from this process only, read again from the
    // page cache by the next lookup that needs them.
    (void)::madvise(const_cast<void*>(digests_->mapped), digests_->mapped_bytes, MADV_DONTNEED);
}

DigestSet DigestSet::of_views(SortedDigests<32> sha256, SortedDigests<16> md5, std::shared_ptr<const void> keep_alive,
                              const void* mapped, std::size_t mapped_bytes) {
    auto digests = std::make_shared<Digests>();
    digests->sha256 = std::move(sha256);
    digests->md5 = std::move(md5);
    digests->keep_alive = std::move(keep_alive);
    digests->mapped = mapped;
    digests->mapped_bytes = mapped_bytes;
    DigestSet set;
    set.digests_ = std::move(digests);
    return set;
}

bool DigestSetBuilder::add(std::string_view text) {
    if (text.size() == 64) {
        if (auto sha256 = decode<32>(text)) {
            sha256_.add(*sha256);
            return true;
        }
    } else if (text.size() == 32) {
        if (auto md5 = decode<16>(text)) {
            md5_.add(*md5);
            return true;
        }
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
