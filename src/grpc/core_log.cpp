#include "grpc/core_log.h"

#include <grpc/support/log.h>

#include "utils/log_text.h"
#include "logging/log.h"

namespace zelto::grpc::client {
namespace {

logging::Level level_of(gpr_log_severity severity) {
    switch (severity) {
        case GPR_LOG_SEVERITY_DEBUG: return logging::Level::Debug;
        case GPR_LOG_SEVERITY_INFO: return logging::Level::Info;
        case GPR_LOG_SEVERITY_ERROR: return logging::Level::Error;
    }
    return logging::Level::Error;
}

void forward(gpr_log_func_args* args) {
    if (args == nullptr || args->message == nullptr) return;
    // Peer addresses and server texts can appear in these messages: keep them one printable line.
    logging::emit(level_of(args->severity), kCoreLogTarget, utils::log_text(args->message));
}

}  // namespace

void route_grpc_core_logs() { gpr_set_log_function(forward); }

}  // namespace zelto::grpc::client
