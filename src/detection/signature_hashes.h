// The hash set: lower-cased SHA-256 digests of known malicious files, read from the hash
// list file "signatures.json" (a JSON array of objects with a "sha256" string member).
// The file is parsed as a stream, so a list of a million digests never becomes a tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/config.h"

namespace zelto::detection::ioc {

/// Largest hash list file that is read (the download stores no larger list).
inline constexpr std::size_t kMaxHashListBytes = 512u << 20;

/// Digests with constant-time membership.
using SignatureHashes = std::unordered_set<std::string>;

/// "{signature_path}/signatures.json" of the `av` section, as configured.
std::string signature_file_path(const config::Config& config);

/// Reads the hash list at `path`. None when the file cannot be read, is not a regular file,
/// is larger than kMaxHashListBytes or is not a JSON array (a leading byte-order mark makes
/// it invalid). Elements that are not objects, or whose "sha256" member is missing, not a
/// string or empty, are skipped.
std::optional<SignatureHashes> load_signature_hashes(const std::string& path);

/// The hash list in `text` (the content of a hash list file), by the rules of
/// load_signature_hashes: none when it is not a JSON array.
std::optional<SignatureHashes> parse_signature_hashes(std::string_view text);

}  // namespace zelto::detection::ioc
