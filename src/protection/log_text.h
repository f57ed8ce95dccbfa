// Text from the server (task texts, answer bodies, parser messages) is shown in the log
// only through loggable(): control characters cannot start a new line or drive a terminal,
// and a huge text cannot flood the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::protection {

/// Longest piece of outside text that goes into one log line, in bytes.
inline constexpr std::size_t kLogTextLimit = 512;

/// `text` for a log line: C0 controls, DEL and C1 controls escaped ("\n", "\t", "\x1b",
/// "\u009b"), bytes that are not UTF-8 as "\xNN", and anything beyond `limit` input bytes
/// replaced by "...". Printable text comes out unchanged.
std::string loggable(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace zelto::protection
