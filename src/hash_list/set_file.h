// The parsed hash set kept as a file beside the hash list ("signatures.set" in the signature
// directory), so that a start or a reload of an unchanged list maps the sorted digests
// read-only instead of parsing the list again. The file records which list it was made
// from (device, inode, size, modification and change times) and when that list's read
// began; it is trusted only for that very list, and only when the list's change time lies
// well before the read (a list changed within the same tick of the file-system clock could
// otherwise look unchanged). Its content carries a SHA-256 checksum: a corrupt or truncated
// file is refused, and the caller builds it again. It is written atomically (a temporary
// file beside it, then rename) as one of the daemon's own files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "hash_list/digest_set.h"
#include "platform/own_files.h"
#include "utils/result.h"

namespace zelto::hash_list {

/// How long before the read of the list its last change must lie for the set made from it
/// to be trusted later.
inline constexpr std::int64_t kSettledNanoseconds = 2'000'000'000;

/// "signatures.set" beside the hash list at `list_path`.
std::string set_file_path(const std::string& list_path);

/// The list a set was made from: its fstat when it was opened, and the wall-clock time
/// (CLOCK_REALTIME, nanoseconds) taken just before it was opened.
struct ListSource {
    struct stat list {};
    std::int64_t read_started_ns = 0;
};

/// Writes `set` as the set file at `path`, made from `source`; the file replaces any
/// earlier one atomically and is recorded in `own_files` (when given). The set of the
/// file written, mapped read-only (the content written, whatever takes the name later).
Result<DigestSet> write_set_file(const std::string& path, const DigestSet& set, const ListSource& source,
                            platform::OwnFiles* own_files = nullptr);

/// The set in the set file at `path`, mapped read-only, when the file is whole (its
/// checksum holds), was made from the list whose fstat is `list` now, and that list had
/// settled before it was read. None otherwise, with the reason in `why` (when given). A
/// file that is taken is recorded in `own_files` (when given).
std::optional<DigestSet> open_set_file(const std::string& path, const struct stat& list,
                                       platform::OwnFiles* own_files = nullptr, std::string* why = nullptr);

/// CLOCK_REALTIME now, in nanoseconds (the clock of the file-system time stamps).
std::int64_t wall_clock_ns();

}  // namespace zelto::hash_list
