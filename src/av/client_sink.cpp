/*
 * Passes detections from a scan on to the server-link client, and defines the Scanner constructor
 * that wraps such a client in this sink and delegates to the sink-based one.
 */
#include "av/client_sink.h"

#include <memory>
#include <utility>

#include "av/scanner.h"

namespace zelto::av::scanner {

ClientDetectionSink::ClientDetectionSink(grpc::client::Client client) : client_(std::move(client)) {}

boost::asio::awaitable<void> ClientDetectionSink::submit(events::DetectionMap detection) {
    client_.submit_detection(std::move(detection));
    // Nothing is awaited here; this statement makes the function a coroutine.
    co_return;
}

Scanner::Scanner(config::Config config, grpc::client::Client client, ScannerTiming timing,
                 std::shared_ptr<const platform::OwnFiles> own_files,
                 std::shared_ptr<hash_list::HashListCache> hash_lists)
    : Scanner(std::move(config), std::make_shared<ClientDetectionSink>(std::move(client)), timing,
              std::move(own_files), std::move(hash_lists)) {}

}  // namespace zelto::av::scanner
