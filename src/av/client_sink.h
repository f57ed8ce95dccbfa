// The daemon's detection sink: each detection goes through Client::submit_detection (alert
// log entry, then gRPC or REST), awaited in line; its result is ignored, as the submission
// logs its own failures.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "av/detection_sink.h"
#include "grpc/client.h"

namespace zelto::av::scanner {

/// Submits through the scanner's own copy of the server-link Client.
class ClientDetectionSink final : public DetectionSink {
public:
    /// A sink over `client`.
    explicit ClientDetectionSink(grpc::client::Client client);

    boost::asio::awaitable<void> submit(detection::DetectionMap detection) override;

private:
    grpc::client::Client client_;
};

}  // namespace zelto::av::scanner
