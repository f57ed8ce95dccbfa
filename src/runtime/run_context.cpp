/*
 * Keeps a worker thread inside the io_context's run loop: whatever a handler throws is logged, and
 * the loop goes back in after a pause.
 */
#include "runtime/run_context.h"

#include <exception>
#include <string_view>
#include <thread>

#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::runtime {

namespace {
constexpr std::string_view kTarget = "zelto_agent::runtime";
}

void run_context(boost::asio::io_context& context) {
    for (;;) {
        try {
            // run() may be entered again after a handler threw, without restart().
            context.run();
            return;
        } catch (const std::exception& error) {
            logging::error(kTarget, "Runtime thread met an error and goes on: {}", utils::log_text(error.what()));
        } catch (...) {
            logging::error(kTarget, "Runtime thread met an unknown error and goes on");
        }
        // A stop that came meanwhile ends the thread without the pause.
        if (context.stopped()) return;
        std::this_thread::sleep_for(kRunRetryPause);
    }
}

}  // namespace zelto::runtime
