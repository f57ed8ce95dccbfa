// The file heuristic: scores one file as suspicious from its path and content alone, with
// no signature: near-random content, executable or library names, libraries in temporary
// places, library and framework locations, bundle executables without the expected
// header, and web-shell keywords. The callers own the thresholds.
#pragma once

#include <optional>
#include <string_view>

namespace zelto::detection::heuristic {

/// Shannon entropy of `content` in bits per byte (0 to 8); 0 for empty content.
double byte_entropy(std::string_view content);

/// Stateless scorer, shared read-only by its callers.
class HeuristicDetector {
public:
    /// The scorer; it keeps no state.
    HeuristicDetector() = default;

    /// The score (0.5, 0.6, 0.7, 0.8 or 0.9) of the first rule that holds for this file, or
    /// none when the file looks harmless. Linear in the content length; never fails.
    std::optional<double> analyze_file(std::string_view path, std::string_view content) const;
};

}  // namespace zelto::detection::heuristic
