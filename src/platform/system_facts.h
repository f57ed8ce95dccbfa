// System facts standing in for the sysctl names: the kernel's names (uname), the product
// version (VERSION_ID of os-release) and the memory figures (/proc/meminfo).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::platform {

/// The names uname reports (raw bytes).
struct KernelNames {
    /// Operating-system type, e.g. "Linux" (stands in for kern.ostype).
    std::string system;
    /// Host name (kern.hostname).
    std::string node_name;
    /// Kernel release (kern.osrelease).
    std::string release;
    /// Hardware class, e.g. "x86_64" (hw.machine).
    std::string machine;
};

/// The uname names; none when uname fails.
std::optional<KernelNames> read_kernel_names();

/// The product version (kern.osproductversion): VERSION_ID of /etc/os-release, or of
/// /usr/lib/os-release when the first is missing; none when neither holds one.
std::optional<std::string> read_os_product_version();

/// VERSION_ID of an os-release text, quotes and backslash escapes removed.
std::optional<std::string> parse_os_release_version(std::string_view text);

/// Memory figures in bytes.
struct MemoryFacts {
    std::uint64_t total_bytes = 0;
    /// Memory in use: total less what is available to new work (MemAvailable).
    std::uint64_t used_bytes = 0;
    /// Memory nobody uses at all (MemFree).
    std::uint64_t free_bytes = 0;
};

/// Parses a /proc/meminfo text; none when MemTotal or MemFree is missing. Without
/// MemAvailable (kernels before 3.14) used memory is total less free, buffers and cache.
std::optional<MemoryFacts> parse_meminfo(std::string_view text);

/// Reads /proc/meminfo (or the given file).
std::optional<MemoryFacts> read_memory(const std::string& meminfo = "/proc/meminfo");

}  // namespace zelto::platform
