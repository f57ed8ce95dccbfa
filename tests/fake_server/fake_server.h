// Test-side handles on the fake management server and the fake proxy (tests/fake_server/*.py).
//
// FakeServer starts fake_server.py as a child process (gRPC AgentService, HTTP, HTTPS and an admin
// port, all on 127.0.0.1), waits for its ready line and talks to its admin port with libcurl:
// scripting answers, reading the recorded requests, resetting. FakeProxy does the same for
// fake_proxy.py. generate_test_certs() writes a CA, server and client certificates for TLS tests.
// Both classes kill their child on destruction; failures to start throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelto::fake_server {

/// How the gRPC port secures its connections.
enum class GrpcMode { plaintext, tls, mtls };

/// Whether the HTTPS port asks for a client certificate.
enum class ClientCert { none, optional, required };

/// Start options of the fake server; every port 0 means "chosen by the system".
struct Options {
  /// Server certificate and key (PEM); when set the HTTPS port is opened.
  std::string cert_path;
  std::string key_path;
  /// CA that client certificates must be signed by (gRPC mtls, HTTPS client certificates).
  std::string client_ca_path;
  GrpcMode grpc_mode = GrpcMode::plaintext;
  ClientCert https_client_cert = ClientCert::none;
  int grpc_port = 0;
  int http_port = 0;
  int https_port = 0;
  int admin_port = 0;
  /// Status of HTTP answers that no rule matches (the body is "{}").
  int default_status = 404;
};

/// A child process whose stdout's first line is read; killed (SIGTERM, then SIGKILL) on destruction.
class ChildProcess {
 public:
  /// Starts argv[0] (an absolute path) with argv; throws std::runtime_error on failure.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads one line of the child's stdout, waiting at most `timeout`; throws on timeout or EOF.
  std::string read_line(std::chrono::milliseconds timeout);
  /// Waits at most `timeout` for the child to end by itself; gives its exit status, -1 on timeout.
  int wait_exit(std::chrono::milliseconds timeout);
  /// The child's process id.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  bool exited_ = false;
};

/// The fake management server, running until this object is destroyed.
class FakeServer {
 public:
  /// Starts fake_server.py and waits (bounded) until it is ready.
  explicit FakeServer(const Options& options = {});

  /// Port of the gRPC AgentService.
  int grpc_port() const { return grpc_port_; }
  /// Port of plain HTTP.
  int http_port() const { return http_port_; }
  /// Port of HTTPS; 0 when no certificate was given.
  int https_port() const { return https_port_; }
  /// Port of the control interface.
  int admin_port() const { return admin_port_; }
  /// "127.0.0.1:<grpc port>", a gRPC channel target.
  std::string grpc_target() const;
  /// "http://127.0.0.1:<http port>".
  std::string http_url() const;
  /// "https://127.0.0.1:<https port>".
  std::string https_url() const;

  /// Adds one rule or a JSON array of rules (format in tests/fake_server/README.md); throws when
  /// the server refuses it.
  void script(const nlohmann::json& rules);
  /// Replaces the answer to HTTP requests that no rule matches, e.g. {"status":200,"body":"{}"}.
  void set_default(const nlohmann::json& answer);
  /// Every recorded request (HTTP, gRPC, TLS errors) in arrival order.
  nlohmann::json requests() const;
  /// Recorded requests of one kind: "http", "grpc" or "tls_error".
  nlohmann::json requests(const std::string& kind) const;
  /// Waits at most `timeout` until `count` records of `kind` ("" for any) exist; returns them.
  /// Returns the records found so far when the time is up (check the size).
  nlohmann::json wait_for(std::size_t count, const std::string& kind,
                          std::chrono::milliseconds timeout) const;
  /// Forgets rules, recorded requests and the default answer.
  void reset();
  /// Forgets the recorded requests only.
  void clear_requests();

 private:
  ChildProcess child_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  int https_port_ = 0;
  int admin_port_ = 0;
};

/// The fake HTTP proxy: records CONNECT and plain proxy requests; tunnels to 127.0.0.1 or answers 403.
class FakeProxy {
 public:
  /// Starts fake_proxy.py; `tunnel` false makes it answer 403 to everything.
  explicit FakeProxy(bool tunnel = true);

  /// Port to give clients as their proxy.
  int port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string url() const;
  /// Recorded requests: {"kind":"connect"|"http","target",...,"headers":[[name,value],...],"action"}.
  nlohmann::json requests() const;
  /// Switches between tunnelling (true) and refusing (false).
  void set_tunnel(bool tunnel);
  /// Forgets the recorded requests.
  void reset();

 private:
  ChildProcess child_;
  int port_ = 0;
  int admin_port_ = 0;
};

/// Paths of the certificates written by generate_test_certs (all PEM).
struct TestCerts {
  std::filesystem::path ca_cert, ca_key;
  std::filesystem::path server_cert, server_key;   ///< signed by ca; SAN IP 127.0.0.1 + dns_name
  std::filesystem::path client_cert, client_key;   ///< signed by ca; clientAuth
  std::filesystem::path other_ca_cert, other_ca_key;  ///< a CA nobody trusts
  std::filesystem::path other_server_cert, other_server_key;  ///< signed by other_ca, same SANs
  std::filesystem::path other_client_cert, other_client_key;  ///< signed by other_ca
  std::filesystem::path mismatched_key;  ///< belongs to no certificate
  std::filesystem::path bundle;          ///< server_cert followed by ca_cert
  std::string dns_name;
};

/// Writes fresh test certificates into `dir` (created if missing); throws on failure.
TestCerts generate_test_certs(const std::filesystem::path& dir,
                              const std::string& dns_name = "edr.zelto.example");

/// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::filesystem::path& path);

/// A fresh empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// The directory.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelto::fake_server
