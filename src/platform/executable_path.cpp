#include "platform/executable_path.h"

#include <sys/auxv.h>

namespace zelto::platform {

std::optional<std::string> executable_path() {
    // AT_EXECFN is the path argument given to execve, kept by the kernel on the initial
    // stack: the same "as executed" text that the macOS call reports.
    const auto address = getauxval(AT_EXECFN);
    if (address == 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(address));
}

}  // namespace zelto::platform
