// Checks the fake management server itself: scripted REST answers and their records, real gRPC
// calls over plaintext, TLS and mutual TLS, and the fake proxy.
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_server/fake_server.h"
#include "proto/agent.grpc.pb.h"

namespace {

using nlohmann::json;
using namespace zelto::fake_server;
namespace pb = zelto::agent;

// What one transfer gave. A transport failure shows in code; status stays 0 when no HTTP response
// arrived, so tests look at code first where a failure is possible.
struct HttpResult {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

// Shared by the body and header callbacks of libcurl, which may deliver the data in several
// pieces, hence append. The return value must equal the bytes received: any other number makes
// libcurl abort the transfer with a write error.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string proxy;    // "" = no proxy at all
  std::string ca_file;  // for https
};

// Runs one blocking transfer on a fresh handle, so no connection or option carries over from one
// request to the next.
HttpResult perform(const HttpRequest& r) {
  HttpResult out;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  // Set even when the request names no proxy; otherwise libcurl would take one from environment
  // variables such as http_proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, r.proxy.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters in a process that also runs
  // server threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  // libcurl keeps this pointer without copying, so r.body must live until the transfer ends. The
  // option alone would turn the request into a POST; CURLOPT_CUSTOMREQUEST still decides the
  // method word that is sent.
  if (!r.body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
  if (!r.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // The handle refers to this list during the transfer, so it can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// Headers and metadata are recorded as a list of [name, value] pairs, not as an object, so a name
// may occur more than once. The comparison is exact, letter case included.
bool has_pair(const json& pairs, const std::string& key, const std::string& value) {
  for (const auto& p : pairs) {
    if (p.at(0) == key && p.at(1) == value) return true;
  }
  return false;
}

std::shared_ptr<::grpc::Channel> channel(const std::string& target,
                                         const std::shared_ptr<::grpc::ChannelCredentials>& creds,
                                         const std::string& name_override = {}) {
  ::grpc::ChannelArguments args;
  // Keeps gRPC from sending the call through a proxy named in the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // The connection still goes to target; the override changes the name the certificate is checked
  // against and the authority the server sees. That lets a server reached by its address be
  // checked under its DNS name.
  if (!name_override.empty()) args.SetSslTargetNameOverride(name_override);
  return ::grpc::CreateCustomChannel(target, creds, args);
}

::grpc::Status heartbeat(const std::shared_ptr<::grpc::Channel>& ch, pb::HeartbeatResponse& response) {
  auto stub = pb::AgentService::NewStub(ch);
  ::grpc::ClientContext ctx;
  // Bounds the whole call, connecting included, so a server that does not answer fails the test
  // instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.AddMetadata("x-api-key", "key-1");
  ctx.AddMetadata("x-machine-id", "machine-1");
  pb::HeartbeatRequest request;
  request.mutable_agent_info()->set_agent_id("agent-1");
  request.mutable_agent_info()->set_machine_identifier("machine-1");
  request.set_status("online");
  return stub->Heartbeat(&ctx, request, &response);
}

// Certificates are generated once for the suite and shared by its tests, while each test builds
// its own FakeServer, so scripts and records do not leak between tests.
class FakeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist first, because the certificate generator is given its path.
    dir_ = new TempDir();
    certs_ = new TestCerts(generate_test_certs(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  // The client CA is filled in for all modes; the mode decides what the gRPC port demands.
  static Options tls_options(GrpcMode mode) {
    Options o;
    o.cert_path = certs_->server_cert.string();
    o.key_path = certs_->server_key.string();
    o.client_ca_path = certs_->ca_cert.string();
    o.grpc_mode = mode;
    return o;
  }
  static inline TempDir* dir_ = nullptr;
  static inline TestCerts* certs_ = nullptr;
};

TEST_F(FakeServerTest, AnswersRestFromTheScriptAndRecordsTheRequest) {
  FakeServer server;
  server.script({{"method", "POST"},
                 {"path", "/api/agent/heartbeat"},
                 {"status", 201},
                 {"json", {{"ok", true}}},
                 {"headers", {{"X-Test", "yes"}}}});

  // The script names the path without a query, yet this request with ?x=1 matches it. The record
  // keeps both forms: target with the query, path without.
  const auto r = perform({.url = server.http_url() + "/api/agent/heartbeat?x=1",
                          .method = "POST",
                          .body = R"({"agent_id":"a"})",
                          .headers = {"Content-Type: application/json", "X-API-Key: k1"}});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  EXPECT_NE(r.headers.find("X-Test: yes"), std::string::npos);

  const auto records = server.requests("http");
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["target"], "/api/agent/heartbeat?x=1");
  EXPECT_EQ(rec["path"], "/api/agent/heartbeat");
  EXPECT_TRUE(has_pair(rec["headers"], "X-API-Key", "k1"));
  EXPECT_EQ(rec["body_text"], R"({"agent_id":"a"})");
  EXPECT_EQ(rec["json"]["agent_id"], "a");
}

TEST_F(FakeServerTest, SequenceAnswersInTurnAndUnscriptedPathsGetTheDefault) {
  FakeServer server;
  // The prefix matches /api/v1/agent/signatures. The sequence holds two answers, and the loop
  // below asks three times to see what happens once it runs out.
  server.script({{"method", "GET"},
                 {"path_prefix", "/api/v1/agent/"},
                 {"sequence", {{{"status", 200}, {"body", "first"}}, {{"status", 304}}}}});
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(perform({.url = server.http_url() + "/api/v1/agent/signatures"}).status);
  }
  // The last answer repeats when the sequence is used up: 200, then 304, then 304 again.
  EXPECT_EQ(statuses, (std::vector<long>{200, 304, 304}));

  const auto other = perform({.url = server.http_url() + "/elsewhere"});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{}");

  // Clears the script and the records together: the path scripted before now gives the default
  // 404, and of the five requests made in this test only the one after the reset is still listed.
  server.reset();
  EXPECT_EQ(perform({.url = server.http_url() + "/api/v1/agent/signatures"}).status, 404);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FakeServerTest, PlaintextHeartbeatIsRecordedWithMetadataAndDecodedMessage) {
  FakeServer server;
  pb::HeartbeatResponse response;
  const auto status = heartbeat(channel(server.grpc_target(), ::grpc::InsecureChannelCredentials()), response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.success());

  const auto records = server.wait_for(1, "grpc", std::chrono::seconds(5));
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  EXPECT_EQ(rec["path"], "/zelto.agent.AgentService/Heartbeat");
  EXPECT_TRUE(has_pair(rec["metadata"], "x-api-key", "key-1"));
  EXPECT_TRUE(has_pair(rec["metadata"], "x-machine-id", "machine-1"));
  // Without a name override the authority is the target the channel was created with.
  EXPECT_EQ(rec["authority"], server.grpc_target());
  EXPECT_EQ(rec["request"]["agent_info"]["agent_id"], "agent-1");
  EXPECT_EQ(rec["request"]["status"], "online");
}

TEST_F(FakeServerTest, ScriptedGrpcStatusReachesTheClient) {
  FakeServer server;
  // With times set to 1 the rule serves a single call. The second heartbeat on the same channel
  // falls through to the default answer, which is a success.
  server.script({{"grpc", "Heartbeat"}, {"code", "UNAVAILABLE"}, {"message", "down"}, {"times", 1}});
  const auto ch = channel(server.grpc_target(), ::grpc::InsecureChannelCredentials());
  pb::HeartbeatResponse response;
  const auto first = heartbeat(ch, response);
  EXPECT_EQ(first.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(first.error_message(), "down");
  EXPECT_TRUE(heartbeat(ch, response).ok());
}

TEST_F(FakeServerTest, TlsHeartbeatWithCustomCaAndNameOverride) {
  FakeServer server(tls_options(GrpcMode::tls));
  ::grpc::SslCredentialsOptions ssl;
  // Replaces gRPC's default roots, so the server certificate must chain to the test CA.
  ssl.pem_root_certs = read_file(certs_->ca_cert);
  pb::HeartbeatResponse response;
  const auto status =
      heartbeat(channel(server.grpc_target(), ::grpc::SslCredentials(ssl), certs_->dns_name), response);
  ASSERT_TRUE(status.ok()) << status.error_message();

  const auto records = server.requests("grpc");
  ASSERT_EQ(records.size(), 1u);
  // The override shows up here: the authority is the DNS name, although the channel was opened to
  // grpc_target().
  EXPECT_EQ(records[0]["authority"], certs_->dns_name);
  EXPECT_EQ(records[0]["auth_context"]["transport_security_type"][0], "ssl");
}

TEST_F(FakeServerTest, MutualTlsNeedsAClientCertificateSignedByTheCa) {
  FakeServer server(tls_options(GrpcMode::mtls));
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = read_file(certs_->ca_cert);
  pb::HeartbeatResponse response;
  // The client trusts the server but offers no certificate of its own, so the call must fail.
  EXPECT_FALSE(
      heartbeat(channel(server.grpc_target(), ::grpc::SslCredentials(ssl), certs_->dns_name), response).ok());

  // Adding the chain and its key to the same options is the one difference from the refused call,
  // so success now depends on the client identity.
  ssl.pem_cert_chain = read_file(certs_->client_cert);
  ssl.pem_private_key = read_file(certs_->client_key);
  const auto status =
      heartbeat(channel(server.grpc_target(), ::grpc::SslCredentials(ssl), certs_->dns_name), response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto records = server.requests("grpc");
  // One record for two calls: the refused one did not get as far as being recorded.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["auth_context"]["x509_common_name"][0], "zelto-test-client");
}

TEST_F(FakeServerTest, ProxyTunnelsToLoopbackAndRecordsTheConnect) {
  // Plaintext applies to the gRPC port; the HTTPS port still presents a certificate that the test
  // CA verifies.
  FakeServer server(tls_options(GrpcMode::plaintext));
  server.script({{"path", "/x"}, {"body", "through"}});
  FakeProxy proxy;
  const auto r = perform({.url = server.https_url() + "/x",
                          .proxy = proxy.url(),
                          .ca_file = certs_->ca_cert.string()});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "through");

  // A refused CONNECT leaves no tunnel for the TLS handshake, so libcurl reports an error code
  // rather than an HTTP status.
  proxy.set_tunnel(false);
  EXPECT_NE(perform({.url = server.https_url() + "/x", .proxy = proxy.url(),
                     .ca_file = certs_->ca_cert.string()})
                .code,
            CURLE_OK);

  const auto records = proxy.requests();
  ASSERT_EQ(records.size(), 2u);
  // A CONNECT names host and port, with neither scheme nor path, so /x does not appear in the
  // proxy's record.
  const auto target = "127.0.0.1:" + std::to_string(server.https_port());
  EXPECT_EQ(records[0]["kind"], "connect");
  EXPECT_EQ(records[0]["target"], target);
  EXPECT_EQ(records[0]["action"], "tunnel");
  EXPECT_EQ(records[1]["action"], "deny");
}

}  // namespace
