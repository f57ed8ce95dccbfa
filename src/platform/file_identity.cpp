/*
 * Builds a file's identity from its stat result and hashes it for unordered containers.
 */
#include "platform/file_identity.h"

#include <cstdint>
#include <functional>

namespace zelto::platform {

FileIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

std::size_t FileIdentityHash::operator()(const FileIdentity& identity) const {
    // Without the multiplication, inode 5 on device 5 and inode 6 on device 6 would both XOR to 0.
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(identity.inode) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(identity.device));
}

}  // namespace zelto::platform
