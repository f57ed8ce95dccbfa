// Decompression of the downloaded hash list: one gzip member, checksum verified, with a
// cap on the decompressed size. A stream that stops early is an error, not a short result.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::detection::sync {

/// The content of the first gzip member of `stream` (anything after it is ignored). Fails
/// with "invalid gzip header", "corrupt deflate stream", "corrupt gzip stream does not have
/// a matching checksum", "unexpected end of gzip stream", or a size message when the
/// content would exceed `max_bytes`.
Result<std::string> gunzip(std::string_view stream, std::size_t max_bytes, std::stop_token stop = {});

}  // namespace zelto::detection::sync
