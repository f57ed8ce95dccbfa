// The REST pieces of Client: request URL, HTTP client with the configured TLS settings,
// trust store and API-key headers. Nothing is cached: every exchange re-reads the files.
#include <cstdlib>

#include <fmt/format.h>

#include "config/defaults.h"
#include "grpc/client.h"
#include "grpc/file_text.h"
#include "grpc/tls_material.h"
#include "logging/log.h"
#include "utils/utf8.h"
#include "utils/log_text.h"

namespace zelto::grpc::client {
namespace {

/// The built-in CA path: its absence is normal and not worth a warning.
constexpr std::string_view kBuiltInCaPath = "certs/ca.crt";

/// The client identity for REST, or nothing (each reason logged) when it cannot be used.
std::optional<TlsIdentity> load_identity(const config::AgentConfig& agent) {
    // Without both paths no client identity is configured, which is normal and therefore not
    // logged.
    if (agent.cert_path.empty() || agent.key_path.empty()) return std::nullopt;
    auto cert = read_file_bytes(agent.cert_path);
    if (!cert) {
        logging::warn(kTarget, "HTTP: client cert not found at {}: {}", utils::log_text(agent.cert_path),
                      utils::log_text(cert.error().message));
        return std::nullopt;
    }
    auto key = read_file_bytes(agent.key_path);
    if (!key) {
        logging::warn(kTarget, "HTTP: client key not found at {}: {}", utils::log_text(agent.key_path),
                      utils::log_text(key.error().message));
        return std::nullopt;
    }
    const auto chain = pem_certificates(*cert).der;
    if (chain.empty()) {
        // From here on the raw key text is in memory, so each way out has to wipe it.
        wipe(*key);
        logging::warn(kTarget, "HTTP: no valid certs in {}", utils::log_text(agent.cert_path));
        return std::nullopt;
    }
    // The key is re-encoded into a separate string, so the file's text can be wiped at once,
    // whether or not a key was found.
    auto key_pem = first_private_key(*key);
    wipe(*key);
    if (!key_pem) {
        logging::warn(kTarget, "HTTP: no valid private key in {}", utils::log_text(agent.key_path));
        return std::nullopt;
    }
    // Only the first certificate is compared with the key, so the client's own certificate must
    // come before its intermediates in the file. A mismatch costs the identity, not the
    // connection.
    if (auto pair = check_key_pair(chain.front(), *key_pem); !pair) {
        wipe(*key_pem);
        logging::warn(kTarget, "HTTP: failed to set mTLS client cert: {}. Using no client auth.",
                      utils::log_text(pair.error().message));
        return std::nullopt;
    }
    logging::info(kTarget, "HTTP: mTLS enabled with client cert from {}", utils::log_text(agent.cert_path));
    // The chain is rebuilt from the decoded certificates, which leaves behind other sections and
    // stray text of the file.
    return TlsIdentity{certificates_to_pem(chain), std::move(*key_pem)};
}

}  // namespace

std::string_view default_server_host() {
    // Determined on the first call and kept until the program ends, which is what keeps the
    // returned view valid.
    static const std::string host = config::default_server_host();
    return host;
}

std::string Client::get_api_url(std::string_view base, std::string_view path) {
    return make_api_url(base, path, default_server_host());
}

// Collects the system roots first and then adds the configured CA file to them; it does not
// replace them. A file that cannot be read is skipped, so the result may hold few certificates or
// none.
RootCertStore Client::get_root_cert_store() const {
    RootCertStore store;
    const char* override_file = std::getenv("SSL_CERT_FILE");
    // A non-empty SSL_CERT_FILE takes the place of the platform's bundle; an empty one counts as
    // unset.
    const std::string system_file = override_file && *override_file ? override_file : kSystemRootsFile;
    if (auto pem = read_file_bytes(system_file)) {
        // The add_pem() call inside the log arguments is what fills the store; removing this line
        // would also remove the system roots.
        logging::info(kTarget, "Loaded {} system root certificates", store.add_pem(*pem));
    } else {
        logging::warn(kTarget, "Failed to load native certificates: could not read {}: {}. Using internal store only.",
                      utils::log_text(system_file), utils::log_text(pem.error().message));
    }

    const std::string& ca_path = config().agent.ca_path;
    if (ca_path.empty()) return store;
    auto text = read_file_bytes(ca_path);
    // Text that is not UTF-8 is turned into an error here, so it takes the same path as a file
    // that could not be read.
    if (text && !utils::is_valid_utf8(*text)) text = make_error("the file is not valid UTF-8 text");
    if (!text) {
        if (ca_path != kBuiltInCaPath) {
            logging::warn(kTarget, "Could not read custom CA file at {}: {}", utils::log_text(ca_path),
                      utils::log_text(text.error().message));
        }
        return store;
    }
    const std::size_t added = store.add_pem(*text);
    if (added > 0) {
        logging::info(kTarget, "Loaded {} custom CA certificates from {}", added, utils::log_text(ca_path));
    } else {
        logging::warn(kTarget, "No valid CA certificates found in {}", utils::log_text(ca_path));
    }
    return store;
}

Result<HttpClient> Client::get_http_client() const {
    const auto& agent = config().agent;
    // The scheme as libcurl reads it, so that every spelling that makes an https request
    // gets the configured trust and identity.
    if (!is_https_url(agent.server_url)) return HttpClient::create();

    HttpClientOptions options;
    options.trusted_roots_pem = get_root_cert_store().to_pem();
    options.identity = load_identity(agent);
    if (agent.dev_mode) {
        logging::warn(kTarget, "!!! DEV MODE ENABLED: Bypassing HTTP TLS certificate verification !!!");
    }
    return HttpClient::create(std::move(options));
}

void Client::add_api_key_headers(HttpRequest& request) const {
    // The qualified name is needed because the member function hides the free one of the same
    // name.
    grpc::client::add_api_key_headers(request, config().agent.api_key);
}

HttpRequest& set_api_key_header(HttpRequest& request, std::string_view key) {
    return request.header("X-API-Key", key);
}

// Sends the key in two forms, as a bearer token and as X-API-Key. Without a key the request stays
// unchanged; a key that is present but empty still adds both headers.
void add_api_key_headers(HttpRequest& request, const std::optional<std::string>& api_key) {
    if (!api_key) return;
    request.header("Authorization", fmt::format("Bearer {}", *api_key));
    set_api_key_header(request, *api_key);
}

}  // namespace zelto::grpc::client
