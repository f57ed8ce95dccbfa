/*
 * Logs the exception that ended a task, except a cancellation, which passes in silence.
 */
#include "runtime/task.h"

#include <boost/system/system_error.hpp>

#include "logging/log.h"

namespace zelto::runtime::detail {

namespace {
constexpr std::string_view kTarget = "zelto_agent::runtime";
}

void report_task_failure(std::exception_ptr error) {
    try {
        // The pointer must not be null; Completion checks that before it calls.
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // This handler stands before the std::exception one, its base class, which would otherwise
        // take cancellations and log them.
        if (e.code() == asio::error::operation_aborted) return;
        logging::error(kTarget, "Task ended with an error: {}", utils::log_text(e.what()));
    } catch (const std::exception& e) {
        logging::error(kTarget, "Task ended with an error: {}", utils::log_text(e.what()));
    } catch (...) {
        logging::error(kTarget, "Task ended with an unknown error");
    }
}

}  // namespace zelto::runtime::detail
