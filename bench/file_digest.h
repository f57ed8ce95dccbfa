// The daemon's digest of one file, as the bench programs compute it: through the streaming
// reader where the tree has one, else by reading the file whole and digesting it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file_read.h"
#include "utils/crypto.h"
#include "utils/result.h"

namespace zelto::bench {

/// The digest (`algorithm`) of the regular file at `path` (at most `max_bytes` bytes) as
/// hexadecimal text.
inline Result<std::string> file_digest(const std::string& path, std::size_t max_bytes,
                                       utils::crypto::Algorithm algorithm) {
    const bool sha256 = algorithm == utils::crypto::Algorithm::sha256;
#if ZELTO_BENCH_STREAMING_READER
    platform::StreamOptions options;
    options.max_bytes = max_bytes;
    options.sha256 = sha256;
    options.md5 = !sha256;
    auto streamed = platform::stream_regular_file(path, options);
    if (!streamed) return streamed.error();
    return std::move(sha256 ? streamed->sha256 : streamed->md5);
#else
    auto content = platform::read_regular_file(path, max_bytes);
    if (!content) return content.error();
    return sha256 ? utils::crypto::hash_sha256(*content) : utils::crypto::md5_hex(*content);
#endif
}

/// The SHA-256 of the regular file at `path` (at most `max_bytes` bytes) as hexadecimal text.
inline Result<std::string> file_sha256(const std::string& path, std::size_t max_bytes) {
    return file_digest(path, max_bytes, utils::crypto::Algorithm::sha256);
}

}  // namespace zelto::bench
