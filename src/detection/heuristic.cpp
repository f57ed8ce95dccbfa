#include "detection/heuristic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "detection/text.h"

namespace zelto::detection::heuristic {

namespace {

constexpr double kEntropyThreshold = 7.5;

constexpr std::array<std::string_view, 9> kExecutableSuffixes = {".exe", ".dll", ".bat", ".cmd", ".scr",
                                                                 ".vbs", ".js",  ".dylib", ".so"};

constexpr std::array<std::string_view, 9> kScriptKeywords = {"eval(",   "base64_decode", "shell_exec",
                                                             "exec(",   "system(",       "passthru(",
                                                             "$_POST",  "$_GET",         "filesize"};

// The first bytes of a 32-bit big-endian Mach-O image.
constexpr std::string_view kMachOMagic = "\xFE\xED\xFA";

constexpr std::size_t kShortestKeyword = [] {
    std::size_t shortest = kScriptKeywords[0].size();
    for (std::string_view k : kScriptKeywords) shortest = std::min(shortest, k.size());
    return shortest;
}();
constexpr std::size_t kLongestKeyword = [] {
    std::size_t longest = 0;
    for (std::string_view k : kScriptKeywords) longest = std::max(longest, k.size());
    return longest;
}();

bool ends_with_any(std::string_view text, const std::array<std::string_view, 9>& suffixes) {
    for (std::string_view suffix : suffixes) {
        if (text.ends_with(suffix)) return true;
    }
    return false;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// All keywords are looked for in one forward pass: sixteen positions at a time are tested
// for the first two bytes of any keyword (few pairs, so on most content no position
// passes), and only where a pair matches are the keywords that begin with it compared.
// The vector types are the compilers' generic ones, so the same code serves every target.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

constexpr std::size_t kBlock = sizeof(Bytes16);

Bytes16 load16(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first two bytes of the keywords, each pair once.
constexpr std::array<std::string_view, 8> kFirstPairs = {"ev", "ex", "ba", "sh", "sy", "pa", "$_", "fi"};

constexpr bool every_keyword_has_its_pair() {
    for (std::string_view keyword : kScriptKeywords) {
        bool found = false;
        for (std::string_view pair : kFirstPairs) found = found || keyword.substr(0, 2) == pair;
        if (!found) return false;
    }
    return true;
}
static_assert(every_keyword_has_its_pair(), "a keyword whose first two bytes the filter does not test");

// 0xFF in every lane whose byte and the next one begin a keyword.
Bytes16 keyword_starts(Bytes16 a, Bytes16 b) {
    Bytes16 hits{};
    for (std::string_view pair : kFirstPairs) {
        hits |= reinterpret_cast<Bytes16>(a == static_cast<unsigned char>(pair[0])) &
                reinterpret_cast<Bytes16>(b == static_cast<unsigned char>(pair[1]));
    }
    return hits;
}

bool any_lane(Bytes16 v) {
    std::uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// True when a keyword begins at `start` and lies wholly inside `text`.
bool keyword_at(std::string_view text, std::size_t start) {
    const std::string_view rest = text.substr(start);
    for (std::string_view keyword : kScriptKeywords) {
        if (rest.starts_with(keyword)) return true;
    }
    return false;
}

#if defined(__x86_64__) && defined(__GNUC__)
// On processors with AVX2 the test takes 32 positions at a time, with a table per half-byte:
// each of the eight pairs owns one bit, set in the low- and high-half tables at the halves
// of its first byte (and likewise for its second byte and the keywords' third bytes), so
// that a position's byte matches a pair's first byte exactly when the bit survives both
// lookups. A position is compared with the keywords when a bit survives for its byte and
// the next two.
struct NibbleTables {
    alignas(16) unsigned char first_low[16] = {};
    alignas(16) unsigned char first_high[16] = {};
    alignas(16) unsigned char second_low[16] = {};
    alignas(16) unsigned char second_high[16] = {};
    alignas(16) unsigned char third_low[16] = {};
    alignas(16) unsigned char third_high[16] = {};
};

constexpr NibbleTables make_nibble_tables() {
    NibbleTables t;
    for (std::size_t bit = 0; bit < kFirstPairs.size(); ++bit) {
        const auto first = static_cast<unsigned char>(kFirstPairs[bit][0]);
        const auto second = static_cast<unsigned char>(kFirstPairs[bit][1]);
        const auto mask = static_cast<unsigned char>(1u << bit);
        t.first_low[first & 0x0F] |= mask;
        t.first_high[first >> 4] |= mask;
        t.second_low[second & 0x0F] |= mask;
        t.second_high[second >> 4] |= mask;
        // The third byte narrows the test further; a pair that begins several keywords
        // takes the third bytes of all of them (the halves then let a few more through).
        for (std::string_view keyword : kScriptKeywords) {
            if (keyword.substr(0, 2) != kFirstPairs[bit]) continue;
            const auto third = static_cast<unsigned char>(keyword[2]);
            t.third_low[third & 0x0F] |= mask;
            t.third_high[third >> 4] |= mask;
        }
    }
    return t;
}
static_assert(kFirstPairs.size() <= 8, "one bit per pair in a byte");

constexpr NibbleTables kNibbleTables = make_nibble_tables();

// The first position, from 0, at which the wide test runs no further (the caller goes on
// from there); true, with `found`, as soon as a keyword lies inside `text`.
__attribute__((target("avx2"))) std::size_t search_keywords_wide(std::string_view text, std::size_t last_start,
                                                                  bool& found) {
#define ZELTO_TABLE(half) _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(half)))
    const __m256i first_low = ZELTO_TABLE(kNibbleTables.first_low);
    const __m256i first_high = ZELTO_TABLE(kNibbleTables.first_high);
    const __m256i second_low = ZELTO_TABLE(kNibbleTables.second_low);
    const __m256i second_high = ZELTO_TABLE(kNibbleTables.second_high);
    const __m256i third_low = ZELTO_TABLE(kNibbleTables.third_low);
    const __m256i third_high = ZELTO_TABLE(kNibbleTables.third_high);
#undef ZELTO_TABLE
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const char* data = text.data();
    const std::size_t n = text.size();
    constexpr std::size_t kWide = sizeof(__m256i);
    std::size_t i = 0;
    // The third load reaches two bytes beyond the block.
    for (; i + kWide + 2 <= n && i <= last_start; i += kWide) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        const __m256i a_bits =
            _mm256_and_si256(_mm256_shuffle_epi8(first_low, _mm256_and_si256(a, low_nibbles)),
                             _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi64(a, 4), low_nibbles)));
        const __m256i b_bits =
            _mm256_and_si256(_mm256_shuffle_epi8(second_low, _mm256_and_si256(b, low_nibbles)),
                             _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi64(b, 4), low_nibbles)));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
        const __m256i c_bits =
            _mm256_and_si256(_mm256_shuffle_epi8(third_low, _mm256_and_si256(c, low_nibbles)),
                             _mm256_shuffle_epi8(third_high, _mm256_and_si256(_mm256_srli_epi64(c, 4), low_nibbles)));
        const __m256i hits = _mm256_and_si256(_mm256_and_si256(a_bits, b_bits), c_bits);
        if (_mm256_testz_si256(hits, hits)) continue;
        auto lanes = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
        while (lanes != 0) {
            const auto lane = static_cast<std::size_t>(__builtin_ctz(lanes));
            lanes &= lanes - 1;
            if (i + lane <= last_start && keyword_at(text, i + lane)) {
                found = true;
                return i;
            }
        }
    }
    return i;
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

/// True when a keyword lies wholly inside `text`.
bool search_keywords(std::string_view text) {
    const char* data = text.data();
    const std::size_t n = text.size();
    if (n < kShortestKeyword) return false;
    // A keyword needs kShortestKeyword bytes, so the last starts worth testing are n - 5.
    const std::size_t last_start = n - kShortestKeyword;
    std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) {
        bool found = false;
        i = search_keywords_wide(text, last_start, found);
        if (found) return true;
    }
#endif
    // The second load reaches one byte beyond the block.
    for (; i + kBlock + 1 <= n && i <= last_start; i += kBlock) {
        const Bytes16 hits = keyword_starts(load16(data + i), load16(data + i + 1));
        if (!any_lane(hits)) continue;
        for (std::size_t lane = 0; lane < kBlock; ++lane) {
            if (hits[lane] != 0 && keyword_at(text, i + lane)) return true;
        }
    }
    for (; i <= last_start; ++i) {
        if (keyword_at(text, i)) return true;
    }
    return false;
}

// True when a keyword starts in the first `starts` bytes of `text` and lies inside it.
bool keyword_starts_within(std::string_view text, std::size_t starts) {
    for (std::size_t start = 0; start < starts && start < text.size(); ++start) {
        if (keyword_at(text, start)) return true;
    }
    return false;
}

using Counts = std::array<std::uint64_t, 256>;

// Pieces at least this long are counted into four tables: below it the single table's
// dependent increments cost less than clearing and summing three more.
constexpr std::size_t kWideCountBytes = 1024;

// Four interleaved tables let consecutive bytes update different counters, which keeps the
// single pass fast on large files.
void count_bytes_wide(Counts& first, std::array<Counts, 3>& more, std::string_view content) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++first[bytes[i]];
        ++more[0][bytes[i + 1]];
        ++more[1][bytes[i + 2]];
        ++more[2][bytes[i + 3]];
    }
    for (; i < n; ++i) ++first[bytes[i]];
}

void count_bytes(Counts& counts, std::string_view content) {
    for (const char c : content) ++counts[static_cast<unsigned char>(c)];
}

// The entropy of `n` bytes whose value counts are those of `first`, plus those of the
// tables of `more` when given.
double entropy_of(const Counts& first, const std::array<Counts, 3>* more, std::uint64_t n) {
    if (n == 0) return 0.0;
    const double length = static_cast<double>(n);
    double entropy = 0.0;
    for (std::size_t value = 0; value < 256; ++value) {
        std::uint64_t count = first[value];
        if (more != nullptr) count += (*more)[0][value] + (*more)[1][value] + (*more)[2][value];
        if (count == 0) continue;
        const double p = static_cast<double>(count) / length;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

constexpr double kEntropyUnknown = std::numeric_limits<double>::quiet_NaN();

/// The score of the rules that look at the (lowered) path alone, once the content's entropy
/// was found ordinary.
std::optional<double> name_score(std::string_view lowered) {
    if (ends_with_any(lowered, kExecutableSuffixes)) return 0.5;
    if (contains(lowered, "/tmp/") && contains(lowered, ".so")) return 0.9;
    if (contains(lowered, "/library/dylib") || contains(lowered, "/library/frameworks")) return 0.7;
    return std::nullopt;
}

}  // namespace

double byte_entropy(std::string_view content) {
    if (content.empty()) return 0.0;
    ContentScan scan(false);
    scan.feed(content);
    return scan.entropy();
}

ContentScan::ContentScan() : entropy_(kEntropyUnknown) {}

ContentScan::ContentScan(bool look_for_keywords) : entropy_(kEntropyUnknown), look_for_keywords_(look_for_keywords) {}

ContentScan::ContentScan(const ContentScan& other) : entropy_(kEntropyUnknown) { *this = other; }

ContentScan& ContentScan::operator=(const ContentScan& other) {
    if (this == &other) return *this;
    counts_ = other.counts_;
    // The other tables hold counts only once in use; unused ones are never read.
    more_in_use_ = other.more_in_use_;
    if (more_in_use_) more_counts_ = other.more_counts_;
    entropy_.store(other.entropy_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    size_ = other.size_;
    std::memcpy(head_, other.head_, sizeof head_);
    head_size_ = other.head_size_;
    std::memcpy(tail_, other.tail_, sizeof tail_);
    tail_size_ = other.tail_size_;
    keyword_found_ = other.keyword_found_;
    look_for_keywords_ = other.look_for_keywords_;
    return *this;
}

void ContentScan::clear() {
    counts_.fill(0);
    more_in_use_ = false;
    entropy_.store(kEntropyUnknown, std::memory_order_relaxed);
    size_ = 0;
    head_size_ = 0;
    tail_size_ = 0;
    keyword_found_ = false;
}

void ContentScan::count(std::string_view piece) {
    if (piece.size() < kWideCountBytes) {
        count_bytes(counts_, piece);
        return;
    }
    if (!more_in_use_) {
        for (auto& table : more_counts_) table.fill(0);
        more_in_use_ = true;
    }
    count_bytes_wide(counts_, more_counts_, piece);
}

void ContentScan::feed(std::string_view piece) {
    if (piece.empty()) return;
    entropy_.store(kEntropyUnknown, std::memory_order_relaxed);
    count(piece);
    // Only the first bytes of the whole content are kept: head_size_ stays min(size, 3).
    if (head_size_ < sizeof head_) {
        const std::size_t take = std::min(sizeof head_ - head_size_, piece.size());
        std::memcpy(head_ + head_size_, piece.data(), take);
        head_size_ += take;
    }
    size_ += piece.size();
    if (look_for_keywords_ && !keyword_found_) {
        constexpr std::size_t kCarry = kLongestKeyword - 1;
        static_assert(kCarry <= sizeof tail_);
        // A keyword that began in the bytes carried over from earlier pieces.
        if (tail_size_ > 0) {
            char joined[2 * sizeof tail_];
            std::memcpy(joined, tail_, tail_size_);
            const std::size_t from_piece = std::min(kCarry, piece.size());
            std::memcpy(joined + tail_size_, piece.data(), from_piece);
            keyword_found_ = keyword_starts_within(std::string_view(joined, tail_size_ + from_piece), tail_size_);
        }
        if (!keyword_found_) keyword_found_ = search_keywords(piece);
        // Carry the last bytes of everything fed so far.
        if (piece.size() >= kCarry) {
            std::memcpy(tail_, piece.data() + piece.size() - kCarry, kCarry);
            tail_size_ = kCarry;
        } else {
            const std::size_t keep = std::min(tail_size_, kCarry - piece.size());
            std::memmove(tail_, tail_ + tail_size_ - keep, keep);
            std::memcpy(tail_ + keep, piece.data(), piece.size());
            tail_size_ = keep + piece.size();
        }
    }
}

double ContentScan::entropy() const {
    // Readers that meet at once may both work it out: the same value either way.
    double entropy = entropy_.load(std::memory_order_relaxed);
    if (!std::isnan(entropy)) return entropy;
    entropy = entropy_of(counts_, more_in_use_ ? &more_counts_ : nullptr, size_);
    entropy_.store(entropy, std::memory_order_relaxed);
    return entropy;
}

bool ContentScan::starts_with(std::string_view prefix) const {
    return prefix.size() <= head_size_ && std::memcmp(head_, prefix.data(), prefix.size()) == 0;
}

std::optional<double> HeuristicDetector::analyze_file(std::string_view path, std::string_view content) const {
    ContentScan scan;
    scan.feed(content);
    return analyze_scanned(path, scan);
}

bool HeuristicDetector::keywords_matter(std::string_view path) const { return !name_score(to_lower(path)); }

std::optional<double> HeuristicDetector::analyze_scanned(std::string_view path, const ContentScan& scan) const {
    if (scan.size() > 0 && scan.entropy() > kEntropyThreshold) return 0.8;

    const std::string lowered = to_lower(path);
    if (auto score = name_score(lowered)) return score;
    if (lowered.ends_with(".app/contents/macos") && !scan.starts_with(kMachOMagic)) return 0.6;
    if (scan.has_keyword()) return 0.7;
    return std::nullopt;
}

}  // namespace zelto::detection::heuristic
