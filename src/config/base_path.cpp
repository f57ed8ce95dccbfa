/*
 * Maps the reported executable path to its parent as plain text; a bare name's "" passes through
 * value_or unchanged.
 */
#include "config/base_path.h"

#include "config/path_text.h"
#include "platform/executable_path.h"

namespace zelto {

std::string base_path_for(const std::optional<std::string>& executable) {
    if (!executable) {
        return ".";
    }
    return config::parent_path(*executable).value_or(".");
}

std::string get_base_path() { return base_path_for(platform::executable_path()); }

}  // namespace zelto
