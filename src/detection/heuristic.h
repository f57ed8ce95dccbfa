// The file heuristic: scores one file as suspicious from its path and content alone, with
// no signature: near-random content, executable or library names, libraries in temporary
// places, library and framework locations, bundle executables without the expected
// header, and web-shell keywords. The callers own the thresholds.
//
// The content side can be fed piece by piece (ContentScan), so that a caller that reads a
// file once, in pieces, for its digests scores it from the same reads without keeping it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::detection::heuristic {

/// Shannon entropy of `content` in bits per byte (0 to 8); 0 for empty content.
double byte_entropy(std::string_view content);

/// What the heuristic needs of a file's content, gathered in one pass over its pieces:
/// the count of every byte value, the first three bytes and whether one of the script
/// keywords occurs (also across the boundary of two pieces).
class ContentScan {
public:
    /// An empty scan (as of empty content).
    ContentScan();
    /// An empty scan that looks for the keywords only when `look_for_keywords` is true (a
    /// caller whose file the path rules score already can leave that work out).
    explicit ContentScan(bool look_for_keywords);
    ContentScan(const ContentScan& other);
    ContentScan& operator=(const ContentScan& other);

    /// Adds the next piece of the content.
    void feed(std::string_view piece);

    /// Back to an empty scan, as of empty content (the keyword search as it was set).
    void clear();

    /// Bytes fed so far.
    std::uint64_t size() const { return size_; }
    /// Shannon entropy of the bytes fed, in bits per byte (0 for none); worked out once for
    /// what has been fed (safe from several threads at once).
    double entropy() const;
    /// True when the content fed begins with `prefix` (at most three bytes).
    bool starts_with(std::string_view prefix) const;
    /// True when one of the script keywords occurs in the content fed.
    bool has_keyword() const { return keyword_found_; }

private:
    using Counts = std::array<std::uint64_t, 256>;
    /// Adds the bytes of `piece` to the counts.
    void count(std::string_view piece);

    /// The count of every byte value. A large piece is counted into four tables in turn
    /// (consecutive bytes then raise different counters, which keeps one pass fast); the
    /// other three are cleared and summed only once a piece that large has come, so that a
    /// small file's scan clears and reads one table of 2 KiB, not four.
    Counts counts_{};
    std::array<Counts, 3> more_counts_;
    bool more_in_use_ = false;
    /// The entropy of what was fed, once worked out; NaN until then.
    mutable std::atomic<double> entropy_;
    std::uint64_t size_ = 0;
    char head_[3] = {};
    std::size_t head_size_ = 0;
    // The last bytes fed, as long as the longest keyword less one: a keyword that spans
    // two pieces starts there.
    char tail_[16] = {};
    std::size_t tail_size_ = 0;
    bool keyword_found_ = false;
    bool look_for_keywords_ = true;
};

/// Stateless scorer, shared read-only by its callers.
class HeuristicDetector {
public:
    /// The scorer; it keeps no state.
    HeuristicDetector() = default;

    /// The score (0.5, 0.6, 0.7, 0.8 or 0.9) of the first rule that holds for this file, or
    /// none when the file looks harmless. Linear in the content length; never fails.
    std::optional<double> analyze_file(std::string_view path, std::string_view content) const;

    /// False when the file's path alone decides its score whenever its entropy is ordinary,
    /// so that a ContentScan for it need not look for the keywords: the score is the same.
    bool keywords_matter(std::string_view path) const;

    /// The same score, for a content that was fed to `scan` in pieces.
    std::optional<double> analyze_scanned(std::string_view path, const ContentScan& scan) const;
};

}  // namespace zelto::detection::heuristic
