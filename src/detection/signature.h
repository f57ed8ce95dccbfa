// File signatures of the detection engine and the start-up check of the signature
// directory. The engine carries one built-in signature: the digest of the standard
// anti-malware test file, so that a deployment can be checked end to end without malware.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace zelto::detection::signature {

/// Log target of the signature pieces.
inline constexpr std::string_view kTarget = "zelto_agent::detection::signature";

/// One file signature.
struct FileSignature {
    std::string name;                   ///< reported as "signature" when it matches
    std::string kind;                   ///< "hash": matches content with the digest `sha256`
    std::optional<std::string> sha256;  ///< 64 lower-case hexadecimal digits
};

/// The built-in test signature "eikar-standard-test" (the EICAR test file's SHA-256).
FileSignature builtin_test_signature();

/// The engine's signature list: the built-in test signature alone.
std::vector<FileSignature> builtin_signatures();

/// Start-up check of the signature directory.
class SignatureDetector {
public:
    /// Logs an error when `signature_path` of the `av` section is set but cannot be looked
    /// up (missing or inaccessible); nothing else happens and nothing can fail.
    static void init(const config::Config& config);
};

}  // namespace zelto::detection::signature
