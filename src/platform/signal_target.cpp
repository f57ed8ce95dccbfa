/*
 * Reads an id's status file under the given proc root and parses the number after its Tgid label;
 * a file that cannot be read or parsed gives none.
 */
#include "platform/signal_target.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/proc_read.h"

namespace zelto::platform {

std::optional<std::uint32_t> signalled_process(std::uint32_t id, const std::string& proc_root) {
    // /proc/<tid>/status exists for every thread; its "Tgid:" names the thread's process.
    const detail::FileText status = detail::read_small_file(proc_root + "/" + std::to_string(id) + "/status", 64 * 1024);
    if (!status.text) return std::nullopt;
    // The line feed in the key, together with the one put before the text, lets the label match
    // only at the start of a line, the first included.
    constexpr std::string_view kKey = "\nTgid:";
    const std::string text = "\n" + *status.text;
    const std::size_t at = text.find(kKey);
    if (at == std::string::npos) return std::nullopt;
    std::string_view value = std::string_view(text).substr(at + kKey.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    std::uint32_t process = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), process);
    if (error != std::errc() || end == value.data() || process == 0) return std::nullopt;
    return process;
}

}  // namespace zelto::platform
