// The local API over HTTP/1.1: any bytes sent to a real server instance on loopback.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local_api.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelto::fuzz::ensure_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Inputs that open with the HTTP/2 preface belong to the other target.
    if (bytes.starts_with("PRI ")) return 0;
    zelto::fuzz::exchange(bytes);
    return 0;
}
