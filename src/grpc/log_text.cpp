/*
 * Both functions pass straight through to the shared escaping helpers, adding only this
 * namespace's default length limit.
 */
#include "grpc/log_text.h"

namespace zelto::grpc::client {

std::string printable(std::string_view text, std::size_t max_bytes) { return utils::log_text(text, max_bytes); }

std::string quoted(std::string_view text, std::size_t max_bytes) { return utils::quoted_log_text(text, max_bytes); }

}  // namespace zelto::grpc::client
