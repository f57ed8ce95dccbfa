// Where the antivirus scanner's detections go. The daemon's sink submits them to the
// management server through the server-link Client (av/client_sink.h); the scanner only
// knows this interface, so it can be built and exercised without a server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "events/detection_map.h"

namespace zelto::av::scanner {

/// Receiver of the scanner's detections.
class DetectionSink {
public:
    virtual ~DetectionSink() = default;

    /// Hands over one detection and completes when the sink has taken it; the outcome
    /// stays with the sink (the scanner goes on either way).
    virtual boost::asio::awaitable<void> submit(events::DetectionMap detection) = 0;
};

}  // namespace zelto::av::scanner
