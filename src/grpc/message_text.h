// Readable forms of what the server answers a detection with, for the log: the
// acknowledgement with its optional protection action, and the whole response with the
// server's metadata. Texts from the server are quoted, escaped and cut (log_text.h).
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/client_context.h>

#include "proto/agent.pb.h"

namespace zelto::grpc::client {

/// `DetectionAck { detection_id: "…", acknowledged: true, action_required: "…",
/// protection_action: None }`; a present action as Some(ProtectionAction { … }) with its
/// nine fields in tag order, a timestamp as Some(Timestamp { seconds: …, nanos: … }).
std::string describe(const zelto::agent::DetectionAck& ack);

/// `ProtectionAction { action_id: "…", … }`, its fields in tag order.
std::string describe(const zelto::agent::ProtectionAction& action);

/// `Response { metadata: {"key": "value", …}, message: … }`: the server's initial metadata
/// of the call in `context`, then `message` (an already described message).
std::string describe_response(const ::grpc::ClientContext& context, std::string_view message);

}  // namespace zelto::grpc::client
