// The hash set: SHA-256 digests of known malicious files (and MD5 digests, which the file
// scan looks up too), read from the hash list file "signatures.json" (a JSON array of
// objects with a "sha256" string member). The file is read and parsed in pieces, and the
// digests are kept as raw bytes, so the memory a list costs is about its digests' own size,
// whatever else the file holds.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "detection/digest_set.h"

namespace zelto::detection::ioc {

/// Largest hash list file that is read (the download stores no larger list).
inline constexpr std::size_t kMaxHashListBytes = 512u << 20;

/// Digests with a lookup that touches one short run of entries.
using SignatureHashes = DigestSet;

/// "{signature_path}/signatures.json" of the `av` section, as configured.
std::string signature_file_path(const config::Config& config);

/// What one read of a hash list file gave.
struct HashListRead {
    /// Why the file could not be read as UTF-8 text (the cause alone), when it could not.
    std::optional<std::string> error;
    /// The digests, when the file is a JSON array (none also when `error` is set).
    std::optional<SignatureHashes> hashes;
    /// The fstat of the file that was opened, when one was.
    std::optional<struct stat> opened;
};

/// Reads the hash list at `path` in pieces: only a regular file of at most
/// kMaxHashListBytes, opened without blocking. Elements that are not objects, or whose last
/// "sha256" member is missing, not a string or not a digest, are skipped; a text that is
/// not a JSON array (a leading byte-order mark makes it invalid) gives no digests. A
/// requested `stop` ends the read with an error.
HashListRead read_hash_list(const std::string& path, std::stop_token stop = {});

/// The digests of read_hash_list, or none when the file could not be read or is not a
/// JSON array.
std::optional<SignatureHashes> load_signature_hashes(const std::string& path, std::stop_token stop = {});

/// The hash list in `text` (the content of a hash list file), by the rules of
/// read_hash_list: none when it is not a UTF-8 JSON array.
std::optional<SignatureHashes> parse_signature_hashes(std::string_view text);

}  // namespace zelto::detection::ioc
