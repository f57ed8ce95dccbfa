// Which process a signal reaches. On Linux a thread id is a valid target of kill(2), and the
// signal then goes to the whole process the thread belongs to; the thread ids of a process
// are not listed in /proc but each can be looked up there. On macOS thread ids are not
// process ids, so there a pid only ever names its own process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelto::platform {

/// The id of the process that kill(`id`, …) signals: `id` itself for a process, the
/// process it belongs to for a thread id; none when nothing has that id (or the system
/// does not say).
std::optional<std::uint32_t> signalled_process(std::uint32_t id, const std::string& proc_root = "/proc");

}  // namespace zelto::platform
