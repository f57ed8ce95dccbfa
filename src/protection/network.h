// Network isolation with the packet filter: a "block drop out" rule for one address and
// TCP port goes into the daemon's own anchor file, /etc/pf.conf gets the lines that load
// that anchor, and pfctl loads the anchor and enables the filter. Only validated values
// (an IP address that inet_pton accepts, a port number) ever reach a file, and pfctl is
// run by absolute path with an argument vector. The anchor file and pf.conf are root-owned
// system files: a symbolic link in their place is followed, as the system follows it. What
// pfctl prints is logged line by line, and a failed block is logged with its reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::protection::network {

/// Log target of the packet-filter actions.
inline constexpr std::string_view kTarget = "zelto_agent::protection::network";

/// Directory of the anchor file.
inline constexpr std::string_view kAnchorDir = "/etc/pf.anchors";
/// Name of the daemon's anchor.
inline constexpr std::string_view kAnchorName = "zelto";
/// The anchor file that collects the block rules.
inline constexpr std::string_view kAnchorFile = "/etc/pf.anchors/zelto";
/// The packet filter's main configuration.
inline constexpr std::string_view kPfConf = "/etc/pf.conf";
/// The packet-filter control tool.
inline constexpr std::string_view kPfctl = "/sbin/pfctl";
/// The rule that the hook lines add to pf.conf.
inline constexpr std::string_view kHookMarker = "anchor \"zelto\"";
/// Lines appended to pf.conf so that the filter loads the anchor.
inline constexpr std::string_view kHookText =
    "\nanchor \"zelto\"\nload anchor \"zelto\" from \"/etc/pf.anchors/zelto\"\n";
/// Time limit of one pfctl run.
inline constexpr std::chrono::seconds kPfctlTimeout{30};
/// Bytes of each of pfctl's output streams that are kept for the log.
inline constexpr std::size_t kPfctlOutputCap = 64 * 1024;

/// The clock of the time limits.
using Clock = std::chrono::steady_clock;

/// True when `text` is an IPv4 or IPv6 address in standard text form (inet_pton), with
/// nothing around it: no blank, no line feed, no NUL.
bool is_valid_address(std::string_view text);

/// A TCP port from decimal digits only, 1 to 65535; none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// The anchor rule for an address (already validated) and a port, ending in a line feed.
std::string rule_line(std::string_view address, std::uint16_t port);

/// Where the packet-filter pieces live; the system's places by default.
struct PacketFilterPaths {
    std::string anchor_dir{kAnchorDir};    ///< made when missing
    std::string anchor_file{kAnchorFile};  ///< the rules; given to pfctl -f
    std::string pf_conf{kPfConf};          ///< gets the hook lines when it exists
    std::string pfctl{kPfctl};             ///< absolute path of the tool
};

/// Appends `rule` to the anchor file unless the file already contains it; creates the
/// directory (with its parents) and the file when missing. A symbolic link in the file's
/// place is followed. Fails on anything but a regular file there, on content that is not
/// UTF-8, and on any read or write error.
Result<void> add_anchor_rule(const std::string& anchor_dir, const std::string& anchor_file,
                             std::string_view rule);

/// Whether pf.conf text holds the hook as a rule that applies to all traffic: a rule (its
/// continued lines joined, any comment from "#" set aside) that is exactly the word
/// "anchor" and the anchor's name, quoted or not (and at most "all" after it), with blanks
/// of any kind around them. A rule with options ("on lo0", "in", …) applies only to part of
/// the traffic and does not count; nor does the marker inside a comment or further along
/// another rule.
bool has_anchor_hook(std::string_view pf_conf_text);

/// Appends the hook lines to an existing pf.conf that lacks the hook rule; a missing
/// pf.conf is left missing (success). Fails like add_anchor_rule.
Result<void> add_anchor_hook(const std::string& pf_conf);

/// The whole block with the given places: rule into the anchor, hook into pf.conf, pfctl
/// loads the anchor, then enables the filter (a failed enable is logged, not an error).
/// pfctl's output is logged. `stop` ends a running pfctl early (it is killed) and the block
/// fails; each pfctl run is also cut short so that it ends by `finish_by`.
Result<void> block_with(const PacketFilterPaths& paths, std::string_view address, std::uint16_t port,
                        std::stop_token stop = {}, Clock::time_point finish_by = Clock::time_point::max());

/// Blocks outbound TCP traffic to one address and port; stateless.
class NetworkBlocker {
public:
    /// Logs the request and makes the block (block_macos); refuses an invalid address. A
    /// failed block is logged as an error with its reason.
    Result<void> block_connection(std::string_view address, std::uint16_t port, std::stop_token stop = {},
                                  Clock::time_point finish_by = Clock::time_point::max()) const;

    /// The packet-filter work of a block at the system's fixed places (block_with). Blocks
    /// the calling thread while pfctl runs: call it from the blocking pool.
    Result<void> block_macos(std::string_view address, std::uint16_t port, std::stop_token stop = {},
                             Clock::time_point finish_by = Clock::time_point::max()) const;
};

}  // namespace zelto::protection::network
