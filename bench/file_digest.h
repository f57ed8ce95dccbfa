// The daemon's SHA-256 of one file, as the bench programs compute it: through the
// streaming reader where the tree has one, else by reading the file whole and digesting it.
#pragma once

#include <cstddef>
#include <string>

#include "utils/crypto.h"
#include "utils/file_read.h"
#include "utils/result.h"

namespace zelto::bench {

/// The SHA-256 of the regular file at `path` (at most `max_bytes` bytes) as hexadecimal text.
inline Result<std::string> file_sha256(const std::string& path, std::size_t max_bytes) {
#if ZELTO_BENCH_STREAMING_READER
    utils::StreamOptions options;
    options.max_bytes = max_bytes;
    options.md5 = false;
    auto streamed = utils::stream_regular_file(path, options);
    if (!streamed) return streamed.error();
    return std::move(streamed->sha256);
#else
    auto content = utils::read_regular_file(path, max_bytes);
    if (!content) return content.error();
    return utils::crypto::hash_sha256(*content);
#endif
}

}  // namespace zelto::bench
