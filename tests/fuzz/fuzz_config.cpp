// The configuration text: any bytes either map onto a whole Config or give one readable
// error; the fix-ups then run over what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/load.h"
#include "config/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = zelto::config::parse_config_text(text);
    if (config) {
        zelto::config::apply_fixups(*config, "/etc/zelto");
    } else if (config.error().message.empty()) {
        __builtin_trap();  // every refusal says why
    }
    return 0;
}
