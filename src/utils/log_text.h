// Outside text made fit for one log line or one trace line. Server bodies and headers,
// file names, process names and command lines, task texts and indicator values all pass
// through here before they are written, so that no such text can start a line of its
// own, steer a terminal, or flood the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::utils {

/// Longest piece of outside text shown in one log line, in input bytes.
inline constexpr std::size_t kLogTextLimit = 2048;

/// `text` for a log line. Escaped: line feed, carriage return and tab as "\n", "\r", "\t";
/// the other C0 controls and DEL as "\xNN"; bytes that are not well-formed UTF-8 as "\xNN";
/// C1 controls, the line and paragraph separators and the bidirectional embedding,
/// override and isolate controls as "\uNNNN". Beyond `limit` input bytes the text is cut
/// (never inside a character) and "..." appended. Printable text comes out unchanged.
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);

/// log_text() in double quotes, with quotation marks and reverse solidi escaped as well,
/// so that the quoted text can be told apart from what surrounds it.
std::string quoted_log_text(std::string_view text, std::size_t limit = kLogTextLimit);

/// JSON text (well-formed UTF-8, as a JSON library writes it) with the characters that
/// log_text() writes as "\uNNNN" (C1 controls, line and paragraph separators, the
/// bidirectional controls) written as JSON escapes: readers that split lines on them see
/// one line, and the text still parses to the same value. Other bytes are kept.
std::string json_text_for_lines(std::string_view json);

}  // namespace zelto::utils
