// Text forms of IP addresses: dotted decimal for IPv4 and the canonical RFC 5952 form for
// IPv6, and an address joined with its port (glibc's inet_ntop writes IPv4-compatible addresses in mixed notation, which that
// form reserves for IPv4-mapped ones, so the IPv6 text is built here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::platform {

/// An IPv4 address in network byte order.
using Ipv4Bytes = std::array<std::uint8_t, 4>;
/// An IPv6 address in network byte order.
using Ipv6Bytes = std::array<std::uint8_t, 16>;

/// "a.b.c.d" without leading zeros.
std::string format_ipv4(const Ipv4Bytes& address);

/// Canonical text: lower-case hexadecimal without leading zeros, the longest run (the first
/// of equal runs) of two or more zero groups written "::", and an IPv4-mapped address
/// (::ffff:0:0/96) as "::ffff:" followed by dotted decimal. No zone index.
std::string format_ipv6(const Ipv6Bytes& address);

/// The dotted-decimal IPv4 form of an IPv4-mapped IPv6 address in text ("::ffff:127.0.0.3",
/// "::FFFF:7f00:3", what a dual-stack socket shows for an IPv4 peer); none for any other text.
std::optional<std::string> mapped_ipv4(std::string_view text);

/// An address and its port as one text: "a.b.c.d:port", and "[addr]:port" for an IPv6
/// address (any address text holding a colon), so that the port cannot read as part of it.
std::string join_address_port(std::string_view address, std::string_view port);

}  // namespace zelto::platform
