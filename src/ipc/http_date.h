// The Date header value of HTTP answers (IMF-fixdate, always GMT).
#pragma once

#include <chrono>
#include <string>

namespace zelto::ipc {

/// `time` as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

/// The value for now, formatted again only when the second changes (kept per thread).
const std::string& current_http_date();

}  // namespace zelto::ipc
