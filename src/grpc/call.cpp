/*
 * Runs one request and answer exchange over gRPC's generic callback interface and makes it look
 * like a blocking function. The channel's state is checked first, then metadata and the serialized
 * request go to the library, and the calling thread sleeps on a condition variable until the
 * completion callback stores a status. The time limit and a stop request both work by cancelling,
 * after which the thread still waits for that callback. Only an OK status leads to decoding, which
 * adds a recursive check of field wire types. The remaining functions supply method paths and
 * printable statuses.
 */
#include "grpc/call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "utils/log_text.h"
#include "proto/agent.grpc.pb.h"

namespace zelto::grpc::client {
namespace {

/// Where the library's completion meets the waiting thread; shared, so that the library
/// may still be leaving the callback when the waiter has already gone.
struct Completion {
    // Guards the status, which the library's thread writes and the caller reads.
    std::mutex mutex;
    std::condition_variable finished;
    // Empty until the callback has run. The waiter tests this and not the notification, so a
    // completion that comes before the wait begins is not lost.
    std::optional<::grpc::Status> status;
};

/// Why the channel cannot take a request now, if it cannot.
std::optional<std::string> not_ready_reason(::grpc::Channel& channel) {
    // Asking for the state also starts an idle channel connecting. Idle and connecting channels
    // pass as ready: the call then waits in the library for the connection, within the caller's
    // time limit.
    switch (channel.GetState(/*try_to_connect=*/true)) {
        case GRPC_CHANNEL_SHUTDOWN: return "the channel has been shut down";
        case GRPC_CHANNEL_TRANSIENT_FAILURE: return "the connection to the server failed";
        default: return std::nullopt;
    }
}

/// The answer's bytes decoded into `response`; INTERNAL when there are none or they do not decode.
::grpc::Status decode(::grpc::ByteBuffer& buffer, google::protobuf::Message& response) {
    // A server can end a call with OK and send no message; the buffer is then invalid, which
    // differs from a valid message of zero bytes.
    if (!buffer.Valid()) return {::grpc::StatusCode::INTERNAL, "No message returned for unary request"};
    std::vector<::grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok()) return {::grpc::StatusCode::INTERNAL, "the response could not be read"};
    std::string bytes;
    // The library may deliver the answer in several slices, so they are joined in order before
    // parsing.
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    if (!response.ParseFromString(bytes)) {
        return {::grpc::StatusCode::INTERNAL, fmt::format("the {} could not be decoded", response.GetTypeName())};
    }
    if (auto mismatch = wire_type_mismatch(response)) {
        return {::grpc::StatusCode::INTERNAL, fmt::format("the response could not be decoded: {}", *mismatch)};
    }
    return ::grpc::Status::OK;
}

}  // namespace

bool is_sendable_metadata_value(std::string_view value) {
    for (const char c : value) {
        // An empty value passes. A tab (0x09) fails, and so does "é", whose UTF-8 bytes 0xC3 0xA9
        // lie above 0x7E.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

std::vector<MetadataEntry> call_metadata(const config::AgentConfig& agent) {
    std::vector<MetadataEntry> entries;
    if (agent.api_key && is_sendable_metadata_value(*agent.api_key)) entries.emplace_back("x-api-key", *agent.api_key);
    if (is_sendable_metadata_value(agent.machine_identifier)) {
        entries.emplace_back("x-machine-id", agent.machine_identifier);
    }
    return entries;
}

std::optional<std::string> wire_type_mismatch(const google::protobuf::Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    const auto& unknown = reflection->GetUnknownFields(message);
    // Unknown fields whose number is not declared are passed over, so an answer with newly added
    // fields is still accepted. If field 3 is declared as a string but arrives as a varint, it is
    // found here under number 3 and reported.
    for (int i = 0; i < unknown.field_count(); ++i) {
        const int number = unknown.field(i).number();
        if (descriptor->FindFieldByNumber(number) != nullptr) {
            return fmt::format("field {} of {} has the wrong wire type", number, descriptor->full_name());
        }
    }
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // ListFields gives only the fields that are set, so absent submessages are not entered and the
    // recursion ends with the data.
    reflection->ListFields(message, &fields);
    for (const auto* field : fields) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                if (auto found = wire_type_mismatch(reflection->GetRepeatedMessage(message, field, i))) return found;
            }
        } else if (auto found = wire_type_mismatch(reflection->GetMessage(message, field))) {
            return found;
        }
    }
    return std::nullopt;
}

std::string agent_service_method(std::string_view name) {
    return fmt::format("/{}/{}", zelto::agent::AgentService::service_full_name(), name);
}

::grpc::Status unary_call(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext& context,
                          const config::AgentConfig& agent, const std::string& method,
                          const google::protobuf::Message& request, google::protobuf::Message& response,
                          std::stop_token stop, std::chrono::milliseconds limit) {
    if (auto reason = not_ready_reason(*channel)) {
        return {::grpc::StatusCode::UNKNOWN, fmt::format("Service was not ready: {}", *reason)};
    }
    // This adds to the caller's context, so each call needs a fresh one; a ClientContext cannot
    // serve a second call.
    for (const auto& [key, value] : call_metadata(agent)) context.AddMetadata(key, value);

    std::string request_bytes;
    if (!request.SerializeToString(&request_bytes)) {
        return {::grpc::StatusCode::INTERNAL, fmt::format("the {} could not be encoded", request.GetTypeName())};
    }
    ::grpc::Slice request_slice(request_bytes);
    const ::grpc::ByteBuffer request_buffer(&request_slice, 1);
    ::grpc::ByteBuffer response_buffer;

    auto completion = std::make_shared<Completion>();
    auto done = [completion](::grpc::Status status) {
        std::lock_guard lock(completion->mutex);
        completion->status = std::move(status);
        completion->finished.notify_all();
    };
    ::grpc::GenericStub stub(channel);
    // From here until the callback runs, the library uses the context and both buffers, which are
    // borrowed by address. The function must not return before the status is set.
    stub.UnaryCall(&context, method, ::grpc::StubOptions(), &request_buffer, &response_buffer, std::move(done));

    bool timed_out = false;
    {
        // If stop was already requested, the callback runs at once in this constructor. It is
        // declared before the lock, so the mutex is free during that cancel and is released again
        // before the destructor waits for a callback still running on another thread. After this
        // block no stop request can touch the context.
        std::stop_callback cancel_on_stop(stop, [&context] { context.TryCancel(); });
        std::unique_lock lock(completion->mutex);
        const auto ended = [&] { return completion->status.has_value(); };
        if (!completion->finished.wait_for(lock, limit, ended)) {
            timed_out = true;
            // The mutex is released so that the completion callback can take it even while
            // TryCancel is still running.
            lock.unlock();
            context.TryCancel();
            lock.lock();
            // A cancelled call ends promptly; the library owns the call until then.
            completion->finished.wait(lock, ended);
        }
    }
    ::grpc::Status status = std::move(*completion->status);
    // An answer can win the race against the cancel: its own status is then kept, and an OK one is
    // decoded although the limit has passed. A cancel by stop alone leaves timed_out false and
    // stays CANCELLED.
    if (timed_out && status.error_code() == ::grpc::StatusCode::CANCELLED) {
        return {::grpc::StatusCode::DEADLINE_EXCEEDED,
                fmt::format("no answer within {} ms; the call was cancelled", limit.count())};
    }
    if (!status.ok()) return status;
    return decode(response_buffer, response);
}

std::string_view status_code_name(::grpc::StatusCode code) {
    switch (code) {
        case ::grpc::StatusCode::OK: return "OK";
        case ::grpc::StatusCode::CANCELLED: return "CANCELLED";
        case ::grpc::StatusCode::UNKNOWN: return "UNKNOWN";
        case ::grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
        case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
        case ::grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
        case ::grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
        case ::grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
        case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
        case ::grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
        case ::grpc::StatusCode::ABORTED: return "ABORTED";
        case ::grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
        case ::grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
        case ::grpc::StatusCode::INTERNAL: return "INTERNAL";
        case ::grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
        case ::grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
        case ::grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
        // A number outside the enumeration is shown as UNKNOWN too.
        default: return "UNKNOWN";
    }
}

std::string status_text(const ::grpc::Status& status) {
    return fmt::format("status: {}, message: {}", status_code_name(status.error_code()),
                       utils::quoted_log_text(status.error_message()));
}

}  // namespace zelto::grpc::client
