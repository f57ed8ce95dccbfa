// The server's task list: the body is parsed as the poller parses it (size and depth
// limits), each task text is read, and each is made fit for the log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "grpc/http_client.h"
#include "protection/log_text.h"
#include "protection/task.h"
#include "protection/task_poller.h"

namespace zelto::fuzz {
namespace {

void run(const std::uint8_t* data, std::size_t size) {
    if (size > protection::tasks::kMaxTaskListBytes) return;
    grpc::client::HttpResponse response;
    response.status = 200;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    auto body = response.json(protection::tasks::kMaxTaskListDepth);
    if (!body) return;
    for (const std::string& text : protection::tasks::task_texts(*body)) {
        const std::string shown = utils::log_text(text, protection::kLogTextLimit);
        for (const char c : shown) {
            if (c == '\n' || c == '\r') __builtin_trap();  // a task text forged a log line
        }
        const auto task = protection::tasks::parse_task(text);
        if (const auto* isolate = std::get_if<protection::tasks::IsolateNetwork>(&task)) {
            if (isolate->port == 0) __builtin_trap();
        } else if (const auto* kill = std::get_if<protection::tasks::KillProcess>(&task)) {
            if (kill->pid == 0 || kill->pid > 2147483647u) __builtin_trap();
        }
    }
}

}  // namespace
}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zelto::fuzz::run(data, size);
    return 0;
}
