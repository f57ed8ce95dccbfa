/*
 * Forwards to the shared escaping helper with the caller's limit.
 */
#include "protection/log_text.h"

namespace zelto::protection {

std::string loggable(std::string_view text, std::size_t limit) { return utils::log_text(text, limit); }

}  // namespace zelto::protection
