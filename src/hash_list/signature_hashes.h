// The hash set: SHA-256 digests of known malicious files (and MD5 digests, which the file
// scan looks up too), read from the hash list file "signatures.json" (a JSON array of
// objects with a "sha256" string member). The file is read and parsed in pieces, and the
// digests are kept as raw bytes, so the memory a list costs is about its digests' own size,
// whatever else the file holds.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "hash_list/digest_set.h"
#include "hash_list/set_file.h"
#include "platform/own_files.h"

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
/// second copy. Reads through a cache keep the parsed set as the set file beside the list
/// (hash_list/set_file.h) and map it, so that later starts map it instead of parsing, and
/// one read runs at a time: a reader that comes while another reads waits for that read's
/// set. Safe to use from several threads.
class HashListCache {
public:
    /// The set last remembered for the file `opened` describes, when it is that file.
    std::optional<SignatureHashes> find(const struct stat& opened) const;
    /// Remembers `hashes` as the set of the file `opened` describes (the previous one is let go).
    void remember(const struct stat& opened, const SignatureHashes& hashes);

    /// Records the set files written or taken as the daemon's own (set before any read).
    void set_own_files(std::shared_ptr<platform::OwnFiles> own_files) { own_files_ = std::move(own_files); }
    /// Where the daemon's own files are recorded; null when nowhere.
    platform::OwnFiles* own_files() const { return own_files_.get(); }

    /// Held for the whole of one read of the list, so that reads run one at a time.
    std::unique_lock<std::mutex> begin_read() const { return std::unique_lock(read_mutex_); }

    /// Lets the pages of the remembered set leave resident memory while a new set is built
    /// (they come back from the page cache on the next lookup), so that a replacement does
    /// not hold both sets resident.
    void release_resident() const;

private:
    mutable std::mutex mutex_;
    mutable std::mutex read_mutex_;
    std::optional<HashListFile> key_;
    SignatureHashes hashes_;
    std::shared_ptr<platform::OwnFiles> own_files_;
};

/// `hashes`, parsed from the list that `source` describes, kept as the set file beside the
/// list at `list_path` and mapped from it; `hashes` itself (the file is left for the next
/// read to build) when the file cannot be written, which is logged.
SignatureHashes keep_as_set_file(const std::string& list_path, SignatureHashes hashes, const ListSource& source,
                                 platform::OwnFiles* own_files);

/// Reads the hash list at `path` in pieces: only a regular file of at most
/// kMaxHashListBytes, opened without blocking. Elements that are not objects, or whose last
/// "sha256" member is missing, not a string or not a digest, are skipped; a text that is
/// not a JSON array (a leading byte-order mark makes it invalid) gives no digests. A
/// requested `stop` ends the read with an error. With a `cache`, a file that it knows is not
/// read again, the set file made from this very list is mapped instead of parsing it, and a
/// list that loads is kept as the set file and remembered there.
HashListRead read_hash_list(const std::string& path, std::stop_token stop = {}, HashListCache* cache = nullptr);

/// The digests of read_hash_list, or none when the file could not be read or is not a
/// JSON array.
std::optional<SignatureHashes> load_signature_hashes(const std::string& path, std::stop_token stop = {},
                                                     HashListCache* cache = nullptr);

}  // namespace zelto::hash_list
