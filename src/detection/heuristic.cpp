#include "detection/heuristic.h"

#include <string.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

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

bool ends_with_any(std::string_view text, const std::array<std::string_view, 9>& suffixes) {
    for (std::string_view suffix : suffixes) {
        if (text.ends_with(suffix)) return true;
    }
    return false;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// glibc's memmem skips ahead on byte pairs, which beats a first-byte search on text where
// the keywords' first letters are common.
bool contains_bytes(std::string_view content, std::string_view needle) {
    return ::memmem(content.data(), content.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

double byte_entropy(std::string_view content) {
    if (content.empty()) return 0.0;
    // Four interleaved tables let consecutive bytes update different counters, which keeps
    // the single pass fast on large files.
    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t n = content.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][bytes[i]];
        ++counts[1][bytes[i + 1]];
        ++counts[2][bytes[i + 2]];
        ++counts[3][bytes[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][bytes[i]];

    const double length = static_cast<double>(n);
    double entropy = 0.0;
    for (std::size_t value = 0; value < 256; ++value) {
        const std::uint64_t count = counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
        if (count == 0) continue;
        const double p = static_cast<double>(count) / length;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

std::optional<double> HeuristicDetector::analyze_file(std::string_view path, std::string_view content) const {
    if (!content.empty() && byte_entropy(content) > kEntropyThreshold) return 0.8;

    const std::string lowered = to_lower(path);
    if (ends_with_any(lowered, kExecutableSuffixes)) return 0.5;
    if (contains(lowered, "/tmp/") && contains(lowered, ".so")) return 0.9;
    if (contains(lowered, "/library/dylib") || contains(lowered, "/library/frameworks")) return 0.7;
    if (lowered.ends_with(".app/contents/macos") && !content.starts_with(kMachOMagic)) return 0.6;
    for (std::string_view keyword : kScriptKeywords) {
        if (contains_bytes(content, keyword)) return 0.7;
    }
    return std::nullopt;
}

}  // namespace zelto::detection::heuristic
