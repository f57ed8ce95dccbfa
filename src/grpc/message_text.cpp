/*
 * Builds the log text of a server's answer from the inside out: the action is rendered first, the
 * acknowledgement embeds it, and the response wraps the finished message with the call's metadata.
 * Strings taken from the protobuf messages and the metadata go through the quoting helper with a
 * per-field limit, while flags and time stamps are formatted directly.
 */
#include "grpc/message_text.h"

#include <fmt/format.h>

#include "utils/log_text.h"


namespace zelto::grpc::client {
namespace {

/// A server text inside a described message: short enough that a whole message fits a line.
constexpr std::size_t kMaxFieldText = 512;
/// Metadata entries shown at most; the rest are counted.
constexpr std::size_t kMaxMetadataShown = 32;

std::string text(const std::string& value) { return utils::quoted_log_text(value, kMaxFieldText); }

std::string flag(bool value) { return value ? "true" : "false"; }

// The caller passes the presence flag because an unset protobuf message field reads as a default
// instance, which would otherwise print as second 0.
std::string optional_timestamp(bool present, const google::protobuf::Timestamp& stamp) {
    if (!present) return "None";
    return fmt::format("Some(Timestamp {{ seconds: {}, nanos: {} }})", stamp.seconds(), stamp.nanos());
}

}  // namespace

std::string describe(const zelto::agent::ProtectionAction& action) {
    return fmt::format(
        "ProtectionAction {{ action_id: {}, action_type: {}, target_type: {}, target_identifier: {}, reason: {}, "
        "policy_id: {}, action_timestamp: {}, executed: {}, result: {} }}",
        text(action.action_id()), text(action.action_type()), text(action.target_type()),
        text(action.target_identifier()), text(action.reason()), text(action.policy_id()),
        optional_timestamp(action.has_action_timestamp(), action.action_timestamp()), flag(action.executed()),
        text(action.result()));
}

std::string describe(const zelto::agent::DetectionAck& ack) {
    const std::string action =
        ack.has_protection_action() ? fmt::format("Some({})", describe(ack.protection_action())) : "None";
    return fmt::format("DetectionAck {{ detection_id: {}, acknowledged: {}, action_required: {}, protection_action: {} }}",
                       text(ack.detection_id()), flag(ack.acknowledged()), text(ack.action_required()), action);
}

std::string describe_response(const ::grpc::ClientContext& context, std::string_view message) {
    std::string metadata;
    std::size_t shown = 0;
    // The initial metadata may be read only once the call has received it, so the context must
    // belong to a call that got that far.
    const auto& entries = context.GetServerInitialMetadata();
    for (const auto& [key, value] : entries) {
        // Tested before an entry is added: 40 entries give 32 and then "… (8 more)", while exactly
        // 32 give no tail.
        if (shown == kMaxMetadataShown) {
            metadata += fmt::format(", … ({} more)", entries.size() - shown);
            break;
        }
        if (shown > 0) metadata += ", ";
        // gRPC's string references are not zero-terminated, so the views are built from pointer
        // and size.
        metadata += fmt::format("{}: {}", utils::quoted_log_text(std::string_view(key.data(), key.size()), kMaxFieldText),
                                utils::quoted_log_text(std::string_view(value.data(), value.size()), kMaxFieldText));
        ++shown;
    }
    // The message goes in as it is, neither escaped nor cut, so callers must pass text that is
    // already fit for the log.
    return fmt::format("Response {{ metadata: {{{}}}, message: {} }}", metadata, message);
}

}  // namespace zelto::grpc::client
