/*
 * Runs Python helper scripts as child processes and drives them from a test. ChildProcess forks,
 * execs and carries the child's stdout back through a pipe; the first line read from it is JSON,
 * naming ports for the server and proxy handles and file paths for the certificates. The handles
 * keep those ports, and their later calls become HTTP requests to the admin port, with status
 * check and parsing done in one place. The ready line must therefore be read before any request
 * can be made.
 */
#include "fake_server/fake_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace zelto::fake_server {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScriptDir = ZELTO_FAKE_SERVER_DIR;
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr long kAdminTimeoutMs = 15000;

std::string script_path(const char* name) { return std::string(kScriptDir) + "/" + name; }

// ---- admin requests over libcurl -------------------------------------------------------------

struct AdminReply {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning a number other than
// the bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

AdminReply admin_call(int port, const std::string& method, const std::string& path,
                      const std::string& body = {}, long extra_timeout_ms = 0) {
  static std::once_flag init;
  // Runs the global set-up once, even when several threads make their first admin call together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  AdminReply reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with no value removes that header: libcurl would otherwise announce larger
  // bodies with "Expect: 100-continue" and wait for the answer before sending them.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the environment's proxy must not see the admin port
  // Keeps libcurl from using signals for its timeouts, which would affect the whole test process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kAdminTimeoutMs + extra_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    // libcurl keeps this pointer and does not copy the body, so `body` must live until the
    // transfer is done. The explicit size also sends an empty body as zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked after the list and the handle are released, so the throw leaks neither.
  if (rc != CURLE_OK) {
    throw std::runtime_error(
        fmt::format("admin request {} {} failed: {}", method, url, curl_easy_strerror(rc)));
  }
  return reply;
}

nlohmann::json admin_json(int port, const std::string& method, const std::string& path,
                          const std::string& body = {}, long extra_timeout_ms = 0,
                          bool accept_timeout = false) {
  const auto reply = admin_call(port, method, path, body, extra_timeout_ms);
  // With accept_timeout a 408 counts as an answer too, and its body is parsed like that of a 200;
  // wait_for() uses this to return the records found so far.
  if (reply.status != 200 && !(accept_timeout && reply.status == 408)) {
    throw std::runtime_error(
        fmt::format("admin {} {} answered {}: {}", method, path, reply.status, reply.body));
  }
  return nlohmann::json::parse(reply.body);
}

int port_of(const nlohmann::json& ready, const char* key) {
  // A missing key or a value that is no integer gives 0, which the constructors read as "port not
  // open".
  const auto it = ready.find(key);
  return it != ready.end() && it->is_number_integer() ? it->get<int>() : 0;
}

nlohmann::json parse_ready(ChildProcess& child, const char* what) {
  const auto line = child.read_line(kReadyTimeout);
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    // Shows the line itself in place of the parser's complaint, since a script that fails early
    // may print something other than JSON. A timeout or end of output in read_line() passes
    // through with its own message.
    throw std::runtime_error(fmt::format("{} printed no ready line: {}", what, line));
  }
}

std::vector<std::string> server_argv(const Options& o) {
  std::vector<std::string> argv = {kPython, script_path("fake_server.py")};
  auto add = [&argv](const char* flag, const std::string& value) {
    argv.emplace_back(flag);
    argv.push_back(value);
  };
  // An empty path leaves its flag out altogether, so the script can tell "not given" from a value.
  if (!o.cert_path.empty()) add("--cert", o.cert_path);
  if (!o.key_path.empty()) add("--key", o.key_path);
  if (!o.client_ca_path.empty()) add("--client-ca", o.client_ca_path);
  add("--grpc-mode", o.grpc_mode == GrpcMode::plaintext ? "plaintext"
                     : o.grpc_mode == GrpcMode::tls     ? "tls"
                                                        : "mtls");
  add("--https-client-cert", o.https_client_cert == ClientCert::none       ? "none"
                             : o.https_client_cert == ClientCert::optional ? "optional"
                                                                           : "required");
  add("--grpc-port", std::to_string(o.grpc_port));
  add("--http-port", std::to_string(o.http_port));
  add("--https-port", std::to_string(o.https_port));
  add("--admin-port", std::to_string(o.admin_port));
  add("--default-status", std::to_string(o.default_status));
  return argv;
}

}  // namespace

// ---- ChildProcess ----------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // execv() does not search PATH, so a bare program name would fail in the child, where the reason
  // is harder to see.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    throw std::runtime_error("ChildProcess needs an absolute program path");
  }
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, and the array is built before fork() because the
  // child must not allocate memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile. A stray copy
  // of the write end would hold back the end of output that read_line() relies on.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the test process may have threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test must not leave servers behind
    // The death signal covers a parent that ends after prctl(). If it ended earlier, the child
    // already has another parent, and this comparison catches it.
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // The copy made by dup2() does not inherit close-on-exec, so stdout stays open across execv().
    dup2(fds[1], STDOUT_FILENO);
    // Closes every descriptor from 3 upwards, so the child holds none of the test's files or
    // sockets; 0, 1 and 2 stay.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(args[0], args.data());
    // Reached when execv() fails. _exit() skips the exit handlers and buffered output copied from
    // the parent. The constructor has returned or will return normally, so the failure shows as
    // end of output in read_line().
    _exit(127);
  }
  // While the parent held its own write end, reading would never report end of output after the
  // child is gone.
  close(fds[1]);
  pid_ = pid;
  stdout_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  // Once the child has been reaped its process id may belong to another process, so it must not be
  // signalled.
  if (pid_ <= 0 || exited_) return;
  kill(pid_, SIGTERM);
  // wait_exit() gives -1 both on timeout and when waitpid() fails; exited_ tells them apart, and
  // only the timeout leads to SIGKILL. The waitpid() after it blocks until the child is reaped,
  // leaving no zombie.
  if (wait_exit(std::chrono::seconds(3)) == -1 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Bytes after the line feed stay in buffer_ for the next call: "a\nbc" returns "a" and keeps
      // "bc". The buffer is searched before the deadline is checked, so a line already received is
      // returned even with a zero timeout.
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one counts as expired.
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for a line from the child");
    pollfd p{stdout_fd_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll() that timed out or failed goes back to the top, where the deadline decides whether
    // to throw.
    if (n <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(stdout_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that all write ends are closed. The unfinished line goes into the message, as it
    // is often the only clue.
    if (got <= 0) throw std::runtime_error("the child closed its output before a full line: " + buffer_);
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by a signal gives 128 plus its number, as shells report it: SIGKILL, 9,
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Nothing is left to wait for, as when an earlier call has already reaped the child; its exit
    // status is given once, and later calls return -1.
    if (r < 0 && errno != EINTR) {
      exited_ = true;
      return -1;
    }
    // Tested after waitpid(), so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- FakeServer ------------------------------------------------------------------------------

FakeServer::FakeServer(const Options& options) : child_(server_argv(options)) {
  // child_ is complete by now, so when anything below throws, its destructor still ends the
  // process.
  const auto ready = parse_ready(child_, "fake_server.py");
  grpc_port_ = port_of(ready, "grpc");
  http_port_ = port_of(ready, "http");
  https_port_ = port_of(ready, "https");
  admin_port_ = port_of(ready, "admin");
  // The HTTPS port is not required, since it stays 0 when no certificate was given.
  if (grpc_port_ == 0 || http_port_ == 0 || admin_port_ == 0) {
    throw std::runtime_error("fake_server.py reported no ports: " + ready.dump());
  }
}

std::string FakeServer::grpc_target() const { return fmt::format("127.0.0.1:{}", grpc_port_); }
std::string FakeServer::http_url() const { return fmt::format("http://127.0.0.1:{}", http_port_); }
std::string FakeServer::https_url() const { return fmt::format("https://127.0.0.1:{}", https_port_); }

void FakeServer::script(const nlohmann::json& rules) {
  // The reply is dropped, but a status other than 200 has already thrown inside admin_json().
  admin_json(admin_port_, "POST", "/_script", rules.dump());
}

void FakeServer::set_default(const nlohmann::json& answer) {
  admin_json(admin_port_, "POST", "/_default", answer.dump());
}

nlohmann::json FakeServer::requests() const { return admin_json(admin_port_, "GET", "/_requests"); }

nlohmann::json FakeServer::requests(const std::string& kind) const {
  // `kind` goes into the query as it stands, so it must need no URL escaping.
  return admin_json(admin_port_, "GET", "/_requests?kind=" + kind);
}

nlohmann::json FakeServer::wait_for(std::size_t count, const std::string& kind,
                                    std::chrono::milliseconds timeout) const {
  // The server takes seconds with three decimals: 1500 ms is sent as 1.500. The same 1500 ms are
  // added to the client's limit of 15000, so the server's own timeout comes first and its 408 can
  // still arrive.
  const auto path = fmt::format("/_wait?count={}&kind={}&timeout={:.3f}", count, kind,
                                static_cast<double>(timeout.count()) / 1000.0);
  return admin_json(admin_port_, "GET", path, {}, static_cast<long>(timeout.count()), true);
}

void FakeServer::reset() { admin_json(admin_port_, "POST", "/_reset"); }

void FakeServer::clear_requests() { admin_json(admin_port_, "POST", "/_clear_requests"); }

// ---- FakeProxy -------------------------------------------------------------------------------

FakeProxy::FakeProxy(bool tunnel)
    : child_({kPython, script_path("fake_proxy.py"), "--mode", tunnel ? "tunnel" : "deny"}) {
  const auto ready = parse_ready(child_, "fake_proxy.py");
  port_ = port_of(ready, "proxy");
  admin_port_ = port_of(ready, "admin");
  // Both ports are required: one for the clients under test, the other for the calls below.
  if (port_ == 0 || admin_port_ == 0) {
    throw std::runtime_error("fake_proxy.py reported no ports: " + ready.dump());
  }
}

std::string FakeProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

nlohmann::json FakeProxy::requests() const { return admin_json(admin_port_, "GET", "/_requests"); }

void FakeProxy::set_tunnel(bool tunnel) {
  // The double braces build an object, {"mode":"deny"}, with the same two words as the --mode flag
  // at start.
  admin_json(admin_port_, "POST", "/_mode",
             nlohmann::json{{"mode", tunnel ? "tunnel" : "deny"}}.dump());
}

void FakeProxy::reset() { admin_json(admin_port_, "POST", "/_reset"); }

// ---- certificates and files ------------------------------------------------------------------

TestCerts generate_test_certs(const std::filesystem::path& dir, const std::string& dns_name) {
  ChildProcess child({kPython, script_path("certs.py"), dir.string(), "--dns", dns_name});
  const auto line = child.read_line(std::chrono::seconds(60));
  // The exit status is checked before the line is parsed, so a script that fails after printing
  // yields no paths. A timeout gives -1 and throws as well.
  if (child.wait_exit(std::chrono::seconds(10)) != 0) {
    throw std::runtime_error("certs.py failed");
  }
  const auto j = nlohmann::json::parse(line);
  // at() throws the JSON library's exception on a missing key, so a path is never silently left
  // empty.
  auto p = [&j](const char* key) { return std::filesystem::path(j.at(key).get<std::string>()); };
  TestCerts c;
  c.ca_cert = p("ca_cert");
  c.ca_key = p("ca_key");
  c.server_cert = p("server_cert");
  c.server_key = p("server_key");
  c.client_cert = p("client_cert");
  c.client_key = p("client_key");
  c.other_ca_cert = p("other_ca_cert");
  c.other_ca_key = p("other_ca_key");
  c.other_server_cert = p("other_server_cert");
  c.other_server_key = p("other_server_key");
  c.other_client_cert = p("other_client_cert");
  c.other_client_key = p("other_client_key");
  c.mismatched_key = p("mismatched_key");
  c.bundle = p("bundle");
  c.dns_name = j.at("dns_name").get<std::string>();
  return c;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // An empty file sets the fail bit of `out` here, yet str() still gives the empty string wanted.
  out << in.rdbuf();
  return out.str();
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     fmt::format("zelto-test-{}-{:08x}", getpid(), rd());
    std::error_code ec;
    // True only when this call made the directory. An existing name gives false and leads to
    // another random one, so the destructor never removes a directory that was there before.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zelto::fake_server
