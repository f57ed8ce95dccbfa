/*
 * Builds two plain-text TLS reports as strings and writes text to standard error. The set-up
 * report runs each configured file through one helper, which appends either its result or the
 * reason it could not be read, so one bad file does not keep the others out. The failure report
 * adds at most one block of hints, picked by searching the error text. Paths, error messages and
 * file contents go through log_text before they enter a report.
 */
#include "grpc/tls_report.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "grpc/file_text.h"
#include "utils/log_text.h"
#include "utils/utf8.h"

namespace zelto::grpc::client {
namespace {

constexpr std::size_t kPreviewBytes = 64;

/// The start of a file for the report: its first bytes with ill-formed UTF-8 replaced,
/// escaped as every log line is (line breaks as "\n" and "\r").
std::string preview(std::string_view content) {
    // Measured on the raw bytes, before the replacement below can change the length: a file of 64
    // bytes is shown whole, one of 65 bytes loses its last byte and gains "...".
    const bool cut = content.size() > kPreviewBytes;
    // Cutting comes first because it can split a multi-byte character, and the replacement then
    // covers the broken tail too.
    const std::string text = utils::replace_invalid_utf8(content.substr(0, kPreviewBytes));
    return utils::log_text(text, text.size()) + (cut ? "..." : "");
}

void describe_file(std::string& out, std::string_view label, const std::string& path, bool with_content) {
    if (path.empty()) {
        out += fmt::format("{} path is EMPTY\n", label);
        return;
    }
    auto content = read_file_bytes(path);
    if (!content) {
        out += fmt::format("ERROR: Failed to read {} file at {}: {}\n", label, utils::log_text(path),
                           utils::log_text(content.error().message));
        return;
    }
    out += fmt::format("SUCCESS: {} file read OK: path={}, size={} bytes\n", label, utils::log_text(path),
                       content->size());
    if (with_content) out += fmt::format("CONTENT START: {}\n", preview(*content));
}

}  // namespace

std::string tls_setup_report(const config::AgentConfig& agent) {
    std::string out = "\n=== AGENT TLS DEBUG ===\nBuild Timestamp: 2026-04-07T09:53:00Z\n";
    describe_file(out, "CA", agent.ca_path, true);
    describe_file(out, "Cert", agent.cert_path, true);
    // The false keeps the bytes of the private key out of the report, which then gives only its
    // path and size.
    describe_file(out, "Key", agent.key_path, false);
    out += std::string(23, '=') + "\n\n";
    return out;
}

std::string tls_failure_report(std::string_view url, std::string_view server_name, std::string_view detailed_error,
                               std::string_view ca_path) {
    const std::string rule(24, '=');
    std::string out = fmt::format("\nCRITICAL gRPC TLS ERROR\n{}\nTarget URL: {}\nSNI Domain: {}\nDetailed Error: {}\n",
                                  rule, utils::log_text(url), utils::log_text(server_name),
                                  utils::log_text(detailed_error));
    // The order matters: an error text holding both words, such as
    // "InvalidCertificate(UnknownIssuer)", gets only the issuer hints. The search is
    // case-sensitive, and a text with neither word gets no diagnostics.
    if (detailed_error.find("UnknownIssuer") != std::string_view::npos) {
        out += fmt::format(
            "\nDIAGNOSTICS (UnknownIssuer):\n"
            "1. The CA certificate in '{}' might not match the server's certificate.\n"
            "2. The server might be sending an incomplete certificate chain.\n"
            "3. If you want to bypass this for testing, set 'dev_mode = true' in config.toml.\n",
            utils::log_text(ca_path));
    } else if (detailed_error.find("InvalidCertificate") != std::string_view::npos) {
        out += fmt::format(
            "\nDIAGNOSTICS (InvalidCertificate):\n"
            "1. The server's certificate might be expired.\n"
            "2. The domain '{}' might not be in the certificate's SAN list.\n",
            utils::log_text(server_name));
    }
    out += rule + "\n\n";
    return out;
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same text is tried again. Any other error
            // drops the rest of the report without telling the caller.
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the text: if 100 of 300 bytes went out, the next round
        // starts at byte 100.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace zelto::grpc::client
