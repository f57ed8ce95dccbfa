// The local API over HTTP/2 without TLS: the connection preface, then any bytes (frames),
// sent to a real server instance on loopback.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "local_api.h"

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelto::fuzz::ensure_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(kPreface);
    bytes.append(reinterpret_cast<const char*>(data), size);
    zelto::fuzz::exchange(bytes);
    return 0;
}
