// Client construction and the one connection attempt at start-up: plaintext or TLS, the
// TLS server name, custom CA and client identity (checked with OpenSSL first, since the
// gRPC library accepts bad material silently and then never connects), the reports on
// standard error, and offline mode when the attempt fails.
#include <chrono>

#include <fmt/format.h>
#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "grpc/client.h"
#include "grpc/detection_ids.h"
#include "grpc/file_text.h"
#include "grpc/probe.h"
#include "grpc/tls_material.h"
#include "grpc/tls_report.h"
#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::grpc::client {
namespace {

using SystemClock = std::chrono::system_clock;

/// Limit of the diagnostic connection made after a failed attempt.
constexpr std::chrono::milliseconds kProbeTimeout{5'000};

/// Why the channel did not become ready.
struct ConnectFailure {
    // True when the deadline passed with the channel still undecided; false when gRPC itself
    // reported a failure, in which case connect goes on to probe for the reason.
    bool timed_out = false;
};

/// Connects the channel now and waits until it is ready, it fails, or the time is up.
std::optional<ConnectFailure> wait_until_ready(::grpc::Channel& channel, std::chrono::milliseconds timeout) {
    // One deadline is fixed for the whole loop, so state changes do not extend the wait: with a
    // timeout of 10,000 ms, a change after 4,000 ms leaves 6,000 ms for the rest.
    const auto deadline = SystemClock::now() + timeout;
    // A new channel is idle and makes no connection by itself; asking for the state with
    // try_to_connect starts the attempt.
    grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    while (state != GRPC_CHANNEL_READY) {
        // The first transient failure ends the wait, although gRPC would retry after a back-off:
        // start-up makes one attempt only.
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return ConnectFailure{};
        // WaitForStateChange returns false only when the deadline passes with the state unchanged,
        // which is what separates a timeout from a failure.
        if (!channel.WaitForStateChange(state, deadline)) return ConnectFailure{true};
        state = channel.GetState(/*try_to_connect=*/true);
    }
    return std::nullopt;
}

::grpc::ChannelArguments channel_arguments() {
    ::grpc::ChannelArguments args;
    // Identity only: the calls are never compressed in either direction.
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    // The channel keeps its own connection instead of sharing one with other channels.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return args;
}

/// The TLS material checked and ready for the gRPC library.
struct TlsMaterial {
    std::string roots_pem;  // system roots plus the custom CA
    // Stays empty, as key_pem does, when there is no client identity.
    std::string cert_chain_pem;
    std::string key_pem;
    // The declared destructor also suppresses the implicit move, so handing the material on copies
    // it, and each copy wipes its own key.
    ~TlsMaterial() { wipe(key_pem); }
};

// Returns an error for material that is present but unusable; an absent custom CA or identity just
// adds nothing. The server name is checked here too, so that every reason to refuse the TLS set-up
// comes out before a channel is made.
Result<TlsMaterial> build_tls_material(const config::AgentConfig& agent, const std::optional<std::string>& custom_ca,
                                       const std::optional<std::pair<std::string, std::string>>& identity,
                                       const std::string& server_name) {
    TlsMaterial material;
    std::vector<std::string> roots;
    // An unreadable system file is no error, and its rejected count is not looked at, unlike that
    // of the custom CA below.
    if (auto system = read_file_bytes(kSystemRootsFile)) roots = pem_certificates(*system).der;
    if (custom_ca) {
        auto found = pem_certificates(*custom_ca);
        // One undecodable certificate refuses the whole file, even beside good ones: two that
        // decode and one that does not give an error, not a CA list of two.
        if (found.rejected > 0 || found.der.empty()) {
            return make_error(fmt::format("invalid CA certificate in {}: {}", agent.ca_path,
                                          found.rejected > 0 ? "a PEM certificate does not decode"
                                                             : "no PEM certificate found"));
        }
        // The custom CA is added to the system roots and does not replace them.
        roots.insert(roots.end(), found.der.begin(), found.der.end());
    }
    material.roots_pem = certificates_to_pem(roots);

    if (identity) {
        auto chain = pem_certificates(identity->first);
        if (chain.rejected > 0 || chain.der.empty()) {
            return make_error(fmt::format("invalid client certificate in {}: {}", agent.cert_path,
                                          chain.rejected > 0 ? "a PEM certificate does not decode"
                                                             : "no PEM certificate found"));
        }
        auto key = first_private_key(identity->second);
        if (!key) return make_error(fmt::format("invalid client key in {}: {}", agent.key_path, key.error().message));
        // The key is checked against the first certificate, so the client's own certificate must
        // lead the file, with any intermediates after it. The emptiness check above makes front()
        // valid.
        if (auto pair = check_key_pair(chain.der.front(), *key); !pair) {
            // The key has not moved into the material yet, so the destructor would not cover it on
            // this return.
            wipe(*key);
            return make_error(fmt::format("the client certificate {} and key {} do not form a usable identity: {}",
                                          agent.cert_path, agent.key_path, pair.error().message));
        }
        material.cert_chain_pem = certificates_to_pem(chain.der);
        material.key_pem = std::move(*key);
    }

    if (!is_ip_address(server_name) && !is_dns_name(server_name)) {
        return make_error(fmt::format("invalid TLS server name \"{}\": neither a DNS name nor an IP address", server_name));
    }
    return material;
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
    return fmt::format("connection attempt timed out after {} ms", timeout.count());
}

}  // namespace

Client::Client(config::Config config, std::shared_ptr<::grpc::Channel> channel)
    : config_(std::make_shared<const config::Config>(std::move(config))),
      channel_(std::move(channel)),
      detection_ids_(std::make_shared<DetectionIds>()) {
    // Done in the body, once the members are set, because the sender takes its own copy of the
    // client.
    sender_ = sender_for(*this);
}

Client Client::create(const config::Config& config, std::chrono::milliseconds connect_timeout) {
    logging::info(kTarget, "Initializing gRPC client for: {}", utils::log_text(config.agent.server_url));
    Client client(config);
    // An error here means a bad URL or unusable TLS material. A server that cannot be reached is
    // logged inside connect and comes back as success, so this line is not logged for it.
    if (auto connected = client.connect(connect_timeout); !connected) {
        logging::error(kTarget, "Failed to initialize gRPC client: {}. Agent will run in offline mode.",
                       utils::log_text(connected.error().message));
    }
    // The sender's copy of the client needs the channel that the attempt may have made.
    client.sender_ = sender_for(client);
    return client;
}

// Success does not mean connected: channel_ is set only after the new channel became ready, and a
// failed attempt leaves it as it was.
Result<void> Client::connect(std::chrono::milliseconds timeout) {
    const auto& agent = config_->agent;
    const std::string& url = agent.server_url;
    logging::info(kTarget, "Connecting to server: {}", utils::log_text(url));
    const bool use_tls = url.starts_with("https://") || url.find(":443") != std::string::npos;

    if (!use_tls) {
        auto endpoint = parse_endpoint(url);
        if (!endpoint) return endpoint.error();
        auto channel = ::grpc::CreateCustomChannel(endpoint->target, ::grpc::InsecureChannelCredentials(),
                                                   channel_arguments());
        if (auto failure = wait_until_ready(*channel, timeout)) {
            std::string reason = timed_out_text(timeout);
            if (!failure->timed_out) {
                // The channel state carries no reason, so a separate connection is made to find
                // one. After a timeout it is skipped, as it could add up to 5,000 ms more to
                // start-up.
                reason = probe_connection({endpoint->host, endpoint->port, false, {}, {}, {}, {}, kProbeTimeout}).summary;
            }
            logging::warn(kTarget, "gRPC connection failed (insecure): {}. Falling back to REST mode.",
                          utils::log_text(reason));
            return ok_result();
        }
        channel_ = std::move(channel);
        logging::info(kTarget, "gRPC connection established successfully (insecure)");
        return ok_result();
    }

    // The same name is validated, given to gRPC and used by the probe.
    const std::string server_name = tls_server_name(url, default_server_host());
    logging::info(kTarget, "gRPC TLS SNI domain: {}", utils::log_text(server_name));
    if (agent.dev_mode) {
        logging::warn(kTarget, "!!! DEV MODE ENABLED: Bypassing gRPC TLS certificate verification !!!");
    }
    write_stderr(tls_setup_report(agent));

    std::optional<std::string> custom_ca;
    // A missing or empty CA file only warns and leaves the system roots; a file with content but
    // no usable certificate is refused later by build_tls_material.
    if (agent.ca_path.empty()) {
        logging::info(kTarget, "gRPC: ca_path not set, using system certificate store");
    } else if (auto ca = read_file_bytes(agent.ca_path); !ca) {
        logging::warn(kTarget, "CA file not found at '{}': {}, using system cert store", utils::log_text(agent.ca_path),
                      utils::log_text(ca.error().message));
    } else if (ca->empty()) {
        logging::warn(kTarget, "CA file at {} is empty, using system cert store", utils::log_text(agent.ca_path));
    } else {
        logging::info(kTarget, "gRPC: using custom CA from {}", utils::log_text(agent.ca_path));
        custom_ca = std::move(*ca);
    }

    std::optional<std::pair<std::string, std::string>> identity;
    // Both paths are needed: with one of them empty, neither file is read and the connection goes
    // on without a client certificate, as it does after a read error.
    if (!agent.cert_path.empty() && !agent.key_path.empty()) {
        if (auto cert = read_file_bytes(agent.cert_path); !cert) {
            logging::warn(kTarget, "Client cert error at {}: {}", utils::log_text(agent.cert_path),
                          utils::log_text(cert.error().message));
        } else if (auto key = read_file_bytes(agent.key_path); !key) {
            logging::warn(kTarget, "Client key error at {}: {}", utils::log_text(agent.key_path),
                          utils::log_text(key.error().message));
        } else {
            identity.emplace(std::move(*cert), std::move(*key));
            logging::info(kTarget, "gRPC: mTLS identity set from {}", utils::log_text(agent.cert_path));
        }
    }

    auto endpoint = parse_endpoint(url);
    if (!endpoint) return endpoint.error();
    auto material = build_tls_material(agent, custom_ca, identity, server_name);
    // Comes before the result is checked, so that the raw key bytes are wiped when the material
    // was refused as well.
    if (identity) wipe(identity->second);
    if (!material) return material.error();

    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = material->roots_pem;
    ssl.pem_cert_chain = material->cert_chain_pem;
    ssl.pem_private_key = material->key_pem;
    auto args = channel_arguments();
    // The certificate is checked against this name, while the connection itself goes to
    // endpoint->target.
    args.SetSslTargetNameOverride(server_name);
    auto channel = ::grpc::CreateCustomChannel(endpoint->target, ::grpc::SslCredentials(ssl), args);
    // The credentials exist by now, so this copy is done with; the one in material stays for the
    // probe and is wiped when connect returns.
    wipe(ssl.pem_private_key);

    if (auto failure = wait_until_ready(*channel, timeout)) {
        // Prepared for the timeout case and replaced below when gRPC reported a failure. The short
        // summary goes to the log, the longer detail to standard error.
        ProbeReport report{timed_out_text(timeout),
                           fmt::format("{}: the server at {} did not complete the connection in time",
                                       timed_out_text(timeout), endpoint->target)};
        if (!failure->timed_out) {
            // The probe gets the same roots, identity and server name as the channel, so that it
            // meets the same conditions.
            report = probe_connection({endpoint->host, endpoint->port, true, server_name, material->roots_pem,
                                       material->cert_chain_pem, material->key_pem, kProbeTimeout});
            report.detail = fmt::format("connection to {} failed: {}", endpoint->target, report.detail);
        }
        write_stderr(tls_failure_report(url, server_name, report.detail, agent.ca_path));
        logging::warn(kTarget, "gRPC connection failed (TLS): {}. Agent will try REST fallback.",
                      utils::log_text(report.summary));
        return ok_result();
    }
    channel_ = std::move(channel);
    logging::info(kTarget, "gRPC connection established successfully (TLS)");
    return ok_result();
}

}  // namespace zelto::grpc::client
