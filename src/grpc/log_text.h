// Making outside text fit for a log line: text that a server sends (status messages,
// response bodies, metadata) is cut to a sane length, invalid UTF-8 becomes U+FFFD and
// control characters are escaped, so that one event stays one readable line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::grpc::client {

/// Longest piece of outside text that goes into one log line, in bytes.
inline constexpr std::size_t kMaxLoggedText = 2048;

/// `text` with control characters escaped (\n, \r, \t, \u{1b}, …), invalid UTF-8 replaced
/// and, beyond `max_bytes`, cut at a character boundary with "…" appended.
std::string printable(std::string_view text, std::size_t max_bytes = kMaxLoggedText);

/// `text` in double quotes, with quotation marks and reverse solidi escaped too, cut as
/// printable() does.
std::string quoted(std::string_view text, std::size_t max_bytes = kMaxLoggedText);

}  // namespace zelto::grpc::client
