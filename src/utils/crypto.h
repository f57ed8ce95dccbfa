// Digests as lower-case hexadecimal text, the form in which every caller compares them.
#pragma once

#include <string>
#include <string_view>

namespace zelto::utils::crypto {

/// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string hash_sha256(std::string_view bytes);

/// MD5 of `bytes` as 32 lower-case hexadecimal characters.
std::string md5_hex(std::string_view bytes);

}  // namespace zelto::utils::crypto
