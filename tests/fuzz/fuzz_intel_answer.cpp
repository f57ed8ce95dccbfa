// The server's intel answer: the body is parsed as the sync parses it (depth limit), its
// indicators are taken into a detector beside the built-in ones, and observed facts built
// from the same bytes are matched against them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/defaults.h"
#include "detection/intel_sync.h"
#include "detection/ioc.h"
#include "grpc/client.h"
#include "grpc/http_client.h"

namespace zelto::fuzz {
namespace {

detection::ioc::IoCDetector& detector() {
    static detection::ioc::IoCDetector instance = [] {
        const config::Config config = config::default_config();
        return detection::ioc::IoCDetector(config, grpc::client::Client(config));
    }();
    return instance;
}

void run(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    grpc::client::HttpResponse response;
    response.status = 200;
    response.body = bytes;
    auto body = response.json(64);
    if (!body) return;
    auto indicators = detection::ioc::parse_intel_indicators(*body);
    if (indicators.empty()) return;

    auto& found = detector();
    found.replace_indicators(std::move(indicators));
    found.load_default_indicators();
    // Each usable value is also matched as every kind of fact, so that the comparisons run
    // over what the server sent.
    for (const auto& indicator : found.indicators()) {
        const std::string& value = indicator.value;
        (void)found.match_event(detection::ioc::UrlEvent{value});
        (void)found.match_event(detection::ioc::DomainEvent{value});
        (void)found.match_event(detection::ioc::ProcessEvent{value, value + " --flag"});
        (void)found.match_event(detection::ioc::NetworkEvent{value, 443});
        (void)found.match_file(detection::ioc::FileEvent{value, value, value});
    }
}

}  // namespace
}  // namespace zelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zelto::fuzz::run(data, size);
    return 0;
}
