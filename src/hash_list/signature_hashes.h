// The hash set: SHA-256 digests of known malicious files (and MD5 digests, which the file
// scan looks up too), read from the hash list file "signatures.json" (a JSON array of
// objects with a "sha256" string member). The file is read and parsed in pieces, and the
// digests are kept as raw bytes, so the memory a list costs is about its digests' own size,
// whatever else the file holds.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "hash_list/digest_set.h"

namespace zelto::hash_list {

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

/// Which hash list file was read: a change of any of these means another list.
struct HashListFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    bool operator==(const HashListFile&) const = default;

    /// The identity of the file `info` describes.
    static HashListFile of(const struct stat& info);
};

/// Lets the readers of the hash list file share one set: the indicator detector and the
/// antivirus scanner each read the list, and a read of the file that was last read (same
/// device, inode, size and modification time) takes that read's set instead of parsing a
/// second copy. Safe to use from several threads.
class HashListCache {
public:
    /// The set last remembered for the file `opened` describes, when it is that file.
    std::optional<SignatureHashes> find(const struct stat& opened) const;
    /// Remembers `hashes` as the set of the file `opened` describes (the previous one is let go).
    void remember(const struct stat& opened, const SignatureHashes& hashes);

private:
    mutable std::mutex mutex_;
    std::optional<HashListFile> key_;
    SignatureHashes hashes_;
};

/// Reads the hash list at `path` in pieces: only a regular file of at most
/// kMaxHashListBytes, opened without blocking. Elements that are not objects, or whose last
/// "sha256" member is missing, not a string or not a digest, are skipped; a text that is
/// not a JSON array (a leading byte-order mark makes it invalid) gives no digests. A
/// requested `stop` ends the read with an error. With a `cache`, a file that it knows is not
/// read again, and a list that loads is remembered there.
HashListRead read_hash_list(const std::string& path, std::stop_token stop = {}, HashListCache* cache = nullptr);

/// The digests of read_hash_list, or none when the file could not be read or is not a
/// JSON array.
std::optional<SignatureHashes> load_signature_hashes(const std::string& path, std::stop_token stop = {},
                                                     HashListCache* cache = nullptr);

}  // namespace zelto::hash_list
