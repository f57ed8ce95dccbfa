// The two reports that the TLS connection set-up writes to standard error (not through the
// logging facility): what certificate files it found, and why a connection failed.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace zelto::grpc::client {

/// The set-up report: each of the CA, certificate and key files with its size, and a short
/// preview of the CA and certificate files (never of the key).
std::string tls_setup_report(const config::AgentConfig& agent);

/// The failure report with diagnostics chosen from the detailed error text.
std::string tls_failure_report(std::string_view url, std::string_view server_name, std::string_view detailed_error,
                               std::string_view ca_path);

/// Writes a report to standard error at once.
void write_stderr(std::string_view text);

}  // namespace zelto::grpc::client
