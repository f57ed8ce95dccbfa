// The daemon's detection sink: each detection goes through Client::submit_detection, which
// writes its alert-log entries before it returns and leaves the exchange with the server
// (gRPC or REST) to the client's sender; the scan never waits on the network, and the
// exchange logs its own failures.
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

    boost::asio::awaitable<void> submit(events::DetectionMap detection) override;

private:
    grpc::client::Client client_;
};

}  // namespace zelto::av::scanner
