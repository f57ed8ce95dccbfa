// Outside text made fit for one log line or one trace line: one family of escapers that
// share one rule for what may not appear raw. Server bodies and headers, file names,
// process names and command lines, task texts, configuration values and indicator values
// all pass through here before they are written, so that no such text can start a line of
// its own, reorder what a reader sees, steer a terminal, or flood the log.
//
// The members differ only in what the text already is:
//   log_text          plain text, shown as it is with escapes;
//   quoted_log_text   plain text in double quotes, told apart from what surrounds it;
//   quoted_list_text  a list of texts as ["a", "b"], each quoted;
//   json_text_for_lines  JSON text, whose strings keep their meaning.
// Each writes the characters that end lines for some readers or reorder text (C1 controls
// such as NEL, U+2028, U+2029, the bidirectional marks, embeddings, overrides and isolates)
// as "\uNNNN", which inside a JSON string is the same character again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::utils {

/// Longest piece of outside text shown in one log line, in input bytes.
inline constexpr std::size_t kLogTextLimit = 2048;

/// `text` for a log line. Escaped: line feed, carriage return and tab as "\n", "\r", "\t";
/// the other C0 controls and DEL as "\xNN"; bytes that are not well-formed UTF-8 as "\xNN";
/// the steering characters above as "\uNNNN". Beyond `limit` input bytes the text is cut
/// (never inside a character) and "..." appended. Printable text comes out unchanged.
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);

/// log_text() in double quotes, with quotation marks and reverse solidi escaped as well,
/// so that the quoted text can be told apart from what surrounds it.
std::string quoted_log_text(std::string_view text, std::size_t limit = kLogTextLimit);

/// The texts as a list, "[" and "]" around each one's quoted_log_text(), separated by ", ".
std::string quoted_list_text(const std::vector<std::string>& texts, std::size_t limit = kLogTextLimit);

/// JSON text (well-formed UTF-8, as a JSON library writes it) with the steering characters
/// written as JSON escapes: readers that split lines on them see one line, and the text
/// still parses to the same value. Other bytes are kept.
std::string json_text_for_lines(std::string_view json);

}  // namespace zelto::utils
