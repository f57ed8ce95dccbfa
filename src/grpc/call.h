// One unary call of AgentService, made the same way by every caller: the request metadata
// (API key, machine identifier), a readiness check of the shared channel, a time limit and
// a strict decoding of the answer. No deadline travels with the call: a local timer cancels
// it (ClientContext::TryCancel) once the limit has passed, and a stop request of the
// awaiting task cancels it too. The messages travel as bytes and are encoded and decoded
// here, so that an answer that does not decode is a failed call (the library's own
// callback path would report it as a success).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "config/config.h"
#include "grpc/client.h"

namespace zelto::grpc::client {

/// One text metadata entry (key, value).
using MetadataEntry = std::pair<std::string, std::string>;

/// True when grpc++ takes `value` as a text metadata value: bytes 0x20 to 0x7E only (the
/// library aborts the process on anything else).
bool is_sendable_metadata_value(std::string_view value);

/// The metadata of every call: "x-api-key" with the configured key (only when one is
/// configured) and "x-machine-id" with the machine identifier; an entry whose value cannot
/// be sent is left out without a message.
std::vector<MetadataEntry> call_metadata(const config::AgentConfig& agent);

/// The path of a method of AgentService, for example "/zelto.agent.AgentService/Heartbeat".
std::string agent_service_method(std::string_view name);

/// Makes one unary call of `method` (a full path) with the metadata for `agent` and waits
/// for its end, at most `limit` (the call is then cancelled and fails with
/// DEADLINE_EXCEEDED) and no longer than until `stop` is requested (it then fails with
/// CANCELLED). A channel that is shut down or whose connection has failed gives UNKNOWN
/// "Service was not ready: {}" without a call. An answer without a message, one that does
/// not decode into `response`, or one that carries a declared field with the wrong wire
/// type fails with INTERNAL. `context` stays readable afterwards (the server's metadata).
::grpc::Status unary_call(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext& context,
                          const config::AgentConfig& agent, const std::string& method,
                          const google::protobuf::Message& request, google::protobuf::Message& response,
                          std::stop_token stop, std::chrono::milliseconds limit = kCallTimeout);

/// Why `message` does not match its definition: a declared field that arrived with another
/// wire type (protobuf keeps it as an unknown field instead of failing), here or in a nested
/// message; none when it matches.
std::optional<std::string> wire_type_mismatch(const google::protobuf::Message& message);

/// The name of a status code, for example "UNAVAILABLE".
std::string_view status_code_name(::grpc::StatusCode code);

/// The display form of a status: `status: UNAVAILABLE, message: "…"`, the server's text
/// made printable.
std::string status_text(const ::grpc::Status& status);

}  // namespace zelto::grpc::client
