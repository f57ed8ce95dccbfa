// The hash-list download against the fake management server: trust, the conditional GET,
// what is stored and reloaded for each kind of answer, and the pause between cycles.
#include "hash_list/sync.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "detection/detector_hash_set.h"
#include "hash_list/gunzip.h"
#include "hash_list/public_roots.h"
#include "fake_server/fake_server.h"
#include "grpc/http_client.h"
#include "runtime/task.h"
#include "support.h"

namespace zelto::hash_list {
namespace {

namespace ioc = detection::ioc;

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zelto::testing::LogCapture;
using zelto::testing::test_runtime;

/// The download as the daemon makes it, filling `detector`'s hash set.
SignatureSync sync_for(const config::Config& config, const std::shared_ptr<ioc::SharedIoCDetector>& detector) {
    return SignatureSync(config, ioc::detector_hash_set(detector), detector->unshared().hash_lists());
}

constexpr const char* kRoute = "/api/v1/agent/signatures";
constexpr const char* kSyncTarget = "zelto_agent::detection::sync";

std::string gzip(std::string_view text) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // wrapper. The damaged bodies further down count on that layout: 10 header bytes, the deflate
    // data, then 8 trailer bytes.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // `deflateBound` gives the worst-case size for these settings, so one `Z_FINISH` call can
    // complete the stream and any result but `Z_STREAM_END` is an error.
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Ended before the result is checked, so that zlib's state is also freed when the next line
    // throws.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string base64(std::string_view bytes) {
    // Base64 writes 4 characters for each started group of 3 bytes, and `EVP_EncodeBlock` adds a
    // terminating NUL, hence the extra byte. For 4 input bytes this reserves 4 * 2 + 1 = 9 and the
    // resize below keeps 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The body travels as base64 because gzip bytes are not valid UTF-8 and could not stand in a JSON
// string.
json answer(int status, std::string_view body) {
    return {{"method", "GET"}, {"path", kRoute}, {"status", status}, {"body_b64", base64(body)}};
}

std::string http_date(std::time_t seconds) {
    // HTTP dates use English names whatever the locale, so they come from tables indexed by
    // `tm_wday` (0 is Sunday) and `tm_mon` (0 is January) and not from `strftime`.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                       utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Whole seconds are enough, since an HTTP date has no finer resolution; the nanoseconds are
// dropped, not rounded.
std::time_t mtime(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path);
    return info.st_mtim.tv_sec;
}

// Returns all values of the header in the order received, so a missing header shows as an empty
// vector and a repeated one as several values. Names are compared without regard to case, as HTTP
// requires.
std::vector<std::string> header_values(const json& record, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& pair : record.at("headers")) {
        std::string key = pair.at(0).get<std::string>();
        // The sizes are compared first because this form of `std::equal` reads as many characters
        // from `name` as `key` has. The casts keep negative `char` values away from
        // `std::tolower`, where they would be undefined behaviour.
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            values.push_back(pair.at(1).get<std::string>());
        }
    }
    return values;
}

std::string line(std::string_view level, std::string_view message) {
    return fmt::format("{} {}: {}", level, kSyncTarget, message);
}

// The tests take this line as the sign that a reload happened, and its count tells which list was
// loaded: 2 for the old one, 1 for the usual replacement.
std::string loaded_line(std::size_t count) {
    return fmt::format("INFO zelto_agent::detection::ioc: Loaded {} file hashes into memory for O(1) lookup", count);
}

constexpr const char* kOldList = R"([{"sha256": "1111111111111111111111111111111111111111111111111111111111111111"}, {"sha256": "2222222222222222222222222222222222222222222222222222222222222222"}])";

/// A signature directory holding an old list (already loaded), a shared detector and a
/// downloader aimed at the fake server.
class SignatureSyncTest : public ::testing::Test {
protected:
    // `server_` is constructed here, ahead of `SetUp`, so a derived fixture has to hand in its
    // options through the constructor.
    explicit SignatureSyncTest(fake_server::Options options = {}) : server_(options) {}

    void SetUp() override {
        list_path_ = dir_.write("signatures.json", kOldList);
        config_ = testing::detector_config(server_.http_url(), dir_.path());
    }

    std::shared_ptr<ioc::SharedIoCDetector> make_shared_detector() {
        auto detector = std::make_shared<ioc::SharedIoCDetector>(testing::make_detector(config_, false));
        return detector;
    }

    // The detector is made on the first call, so a test can still change `config_` or the file on
    // disk before it. That call also loads the list found on disk, and a log capture opened
    // earlier records this load too; tests that want the lines of one cycle alone run another
    // cycle first. The downloader is built anew each time, so what a second cycle knows of the
    // first comes from the files or the detector, not from the downloader object.
    void cycle() {
        if (!detector_) {
            detector_ = make_shared_detector();
            test_runtime().block_on(reload_now());
        }
        SignatureSync sync = sync_for(config_, detector_);
        test_runtime().block_on(sync.sync_signatures());
    }

    // Needs `detector_` to be set. The write guard is held until the coroutine ends, so the whole
    // reload runs under it.
    boost::asio::awaitable<void> reload_now() {
        auto guard = co_await detector_->write();
        guard->reload_signatures();
    }

    ioc::SignatureHashes hashes() {
        // A coroutine lambda reads its captures through the closure object, not from its own
        // frame, so the closure must outlive the coroutine. `block_on` finishes it while `read` is
        // still in scope. The set is returned by value because the guard is gone by then.
        auto read = [this]() -> boost::asio::awaitable<ioc::SignatureHashes> {
            auto guard = co_await detector_->read();
            co_return guard->signature_hashes();
        };
        return test_runtime().block_on(read());
    }

    std::string file_text() const { return fake_server::read_file(list_path_); }

    /// Files in the signature directory besides the list and the set kept from it (left-over
    /// temporary files).
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const auto name = entry.path().filename();
            if (name != "signatures.json" && name != "signatures.set") names.push_back(name);
        }
        return names;
    }

    // Members are destroyed in reverse order, so the directory outlives the detector, whose set
    // may be mapped from a file in it.
    testing::TempDir dir_;
    fake_server::FakeServer server_;
    config::Config config_;
    std::string list_path_;
    std::shared_ptr<ioc::SharedIoCDetector> detector_;
};

TEST_F(SignatureSyncTest, StoresTheDecompressedListExactlyAndReloads) {
    // Without a file there is no modification time to send, which is why the first request must
    // carry no `If-Modified-Since`.
    std::filesystem::remove(list_path_);
    // Upper-case digits, an element that is no object, one without `sha256` and a final newline:
    // the file must keep all of it byte for byte, while the set ends up with one lower-cased hash.
    const std::string list = "[{\"sha256\": \"ABCDEF0000000000000000000000000000000000000000000000000000000000\", \"name\": \"x\", \"first_seen\": 1},\n 42, {\"md5\": \"m\"}]\n";
    server_.script(answer(200, gzip(list)));
    LogCapture log;
    cycle();
    const auto lines = log.lines();

    EXPECT_EQ(file_text(), list);
    EXPECT_EQ(hashes(), ioc::SignatureHashes{"abcdef0000000000000000000000000000000000000000000000000000000000"});
    EXPECT_THAT(strays(), IsEmpty());
    // The stored list's set is kept beside it and the detector's set is mapped from there.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/signatures.set"));
    EXPECT_TRUE(hashes().is_mapped());
    const std::vector<std::string> expected = {
        line("INFO", "Downloading new signatures..."),
        line("INFO", fmt::format("Signatures successfully updated at {}", list_path_)), loaded_line(1)};
    // Other lines may be logged in between, so the expected ones are filtered out first. Comparing
    // the whole vector then checks their order and also that none appears twice.
    std::vector<std::string> seen;
    for (const auto& l : lines) {
        if (std::find(expected.begin(), expected.end(), l) != expected.end()) seen.push_back(l);
    }
    EXPECT_EQ(seen, expected);

    const auto records = server_.requests("http");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("method"), "GET");
    EXPECT_EQ(records[0].at("target"), kRoute);
    EXPECT_THAT(header_values(records[0], "If-Modified-Since"), IsEmpty());
    EXPECT_THAT(header_values(records[0], "Authorization"), IsEmpty());
    EXPECT_THAT(header_values(records[0], "X-API-Key"), IsEmpty());
    // No content coding is asked for: the body is gzip data in its own right, which the downloader
    // unpacks itself.
    EXPECT_THAT(header_values(records[0], "Accept-Encoding"), IsEmpty());

    // The next request asks for changes since the file was written (taken before the cycle,
    // whose answer rewrites the file).
    const auto written = mtime(list_path_);
    server_.clear_requests();
    cycle();
    const auto next = server_.requests("http");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_THAT(header_values(next[0], "If-Modified-Since"), ElementsAre(http_date(written)));
}

TEST_F(SignatureSyncTest, NotModifiedKeepsTheFileAndReloadsIt) {
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 11 is December. The date falls on a
    // Monday, as the expected header says.
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 14;
    when.tm_hour = 15;
    when.tm_min = 27;
    when.tm_sec = 13;
    // The second entry is the modification time. Its 987654321 nanoseconds show that the header is
    // cut down to the second: 15:27:13.98 is sent as 15:27:13, not as 15:27:14.
    const timespec times[2] = {{::timegm(&when), 0}, {::timegm(&when), 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, list_path_.c_str(), times, 0), 0);

    server_.script(answer(304, ""));
    cycle();  // loads the old list first
    LogCapture log;
    cycle();
    const auto lines = log.lines();

    EXPECT_EQ(file_text(), kOldList);
    EXPECT_EQ(hashes().size(), 2u);
    EXPECT_THAT(lines, Contains(loaded_line(2)));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Downloading"))));
    const auto records = server_.requests("http");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(header_values(records[1], "If-Modified-Since"), ElementsAre("Mon, 14 Dec 2026 15:27:13 GMT"));
}

TEST_F(SignatureSyncTest, ApiKeySendsBothHeaders) {
    config_.agent.api_key = "key-123";
    server_.script(answer(304, ""));
    cycle();
    const auto records = server_.requests("http");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(header_values(records[0], "Authorization"), ElementsAre("Bearer key-123"));
    EXPECT_THAT(header_values(records[0], "X-API-Key"), ElementsAre("key-123"));
}

TEST_F(SignatureSyncTest, HeaderValueWithLineFeedFailsBeforeSendingAndReloads) {
    // Sent as it stands, the CR LF would end the header and begin another one. The value is
    // rejected before anything is sent, so the server records no request, and the cycle reports it
    // as a network error.
    config_.agent.api_key = "key\r\nX-Injected: 1";
    LogCapture log;
    cycle();
    const auto lines = log.lines();
    EXPECT_TRUE(server_.requests("http").empty());
    EXPECT_THAT(lines, Contains(HasSubstr("ERROR zelto_agent::detection::sync: Network error during signature sync: ")));
    EXPECT_THAT(lines, Contains(loaded_line(2)));
}

// An empty array is a valid list, not a failed download: it replaces the stored file and clears
// the two hashes loaded before.
TEST_F(SignatureSyncTest, EmptyArrayEmptiesTheSet) {
    server_.script(answer(200, gzip("[]")));
    cycle();
    EXPECT_EQ(file_text(), "[]");
    EXPECT_TRUE(hashes().empty());
}

TEST_F(SignatureSyncTest, ReplacesALinkInsteadOfWritingThroughIt) {
    testing::TempDir elsewhere;
    const std::string victim = elsewhere.write("victim", "precious");
    std::filesystem::remove(list_path_);
    // Opening the list path for writing would follow the link and overwrite `victim`. Afterwards
    // the path must be a file of its own, which is what a POSIX rename onto it brings about, since
    // that replaces the link and not its target.
    std::filesystem::create_symlink(victim, list_path_);
    server_.script(answer(200, gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])")));
    cycle();
    EXPECT_EQ(fake_server::read_file(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(list_path_));
    EXPECT_EQ(file_text(), R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])");
}

TEST_F(SignatureSyncTest, CreatesAMissingSignatureDirectory) {
    // Changed before the first cycle, so detector and downloader both see the new path. Two levels
    // are missing, so creating just the last one would not be enough.
    config_.av.signature_path = dir_.path() + "/new/deeper";
    server_.script(answer(200, gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])")));
    cycle();
    EXPECT_EQ(fake_server::read_file(dir_.path() + "/new/deeper/signatures.json"), R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])");
    EXPECT_EQ(hashes(), ioc::SignatureHashes{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
}

struct StatusCase {
    const char* name;
    int status;
    const char* text;
};

// The fixture already derives from `Test`, so the parameter comes from `WithParamInterface`;
// `TestWithParam` would bring in a second `Test` base.
class FailedStatus : public SignatureSyncTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FailedStatus, LogsTheStatusLineKeepsTheFileAndReloads) {
    // The body is a valid list on purpose: if the status were ignored, the file would change and
    // the count would drop from 2 to 1.
    server_.script(answer(GetParam().status, gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])")));
    // Loads the old list outside the capture, so the `Loaded 2` line found below comes from the
    // failed cycle's own reload.
    cycle();
    LogCapture log;
    cycle();
    const auto lines = log.lines();
    EXPECT_THAT(lines, Contains(line("ERROR", fmt::format("Failed to download signatures. HTTP status: {}",
                                                          GetParam().text))));
    EXPECT_THAT(lines, Contains(loaded_line(2)));
    EXPECT_EQ(file_text(), kOldList);
}

// 599 has no registered reason phrase, so it shows the text used for an unknown code.
INSTANTIATE_TEST_SUITE_P(Statuses, FailedStatus,
                         ::testing::Values(StatusCase{"Forbidden", 403, "403 Forbidden"},
                                           StatusCase{"NotFound", 404, "404 Not Found"},
                                           StatusCase{"ServerError", 500, "500 Internal Server Error"},
                                           StatusCase{"Unknown", 599, "599 <unknown status code>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// `error` is the text expected after the decompression prefix. Left empty, it means that the body
// unpacks but is not a list, and the other message is expected.
struct BadBody {
    const char* name;
    std::string body;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure message would dump the
// raw bytes of the struct; the other `PrintTo` overloads below serve the same end.
void PrintTo(const BadBody& b, std::ostream* os) { *os << b.name; }

std::string truncated_gzip() {
    const std::string whole = gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}])");
    // The last 8 bytes are the CRC-32 and the length. Cutting 6 leaves the deflate data whole and
    // 2 bytes of the checksum, so the loss shows up in the trailer and not in the content.
    return whole.substr(0, whole.size() - 6);
}

std::string wrong_checksum() {
    std::string whole = gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])");
    // The byte at size - 8 is the first of the CRC-32. XOR with a non-zero value is certain to
    // change it, while the content still inflates correctly.
    whole[whole.size() - 8] = static_cast<char>(whole[whole.size() - 8] ^ 0x5A);
    return whole;
}

std::string corrupt_deflate() {
    std::string whole = gzip(std::string(5000, 'x') + "[]");
    // The header takes bytes 0 to 9, so the damage begins with the deflate data. The low three
    // bits of 0xFF announce a final block of type 3, which the format reserves, so decoding fails
    // at the first block.
    for (std::size_t i = 10; i < 20 && i < whole.size(); ++i) whole[i] = static_cast<char>(0xFF);
    return whole;
}

const std::string kDecompress = "ERROR zelto_agent::detection::sync: Failed to decompress signatures: ";
const std::string kNotAList =
    "ERROR zelto_agent::detection::sync: Downloaded signatures are not a JSON array of hash entries; {} is kept as it was";

class RefusedBody : public SignatureSyncTest, public ::testing::WithParamInterface<BadBody> {};

TEST_P(RefusedBody, KeepsTheOldFileAndSetAndReportsNoSuccess) {
    // Puts the two old hashes into the set, so the last check can tell a set that was kept from
    // one that was emptied.
    cycle();  // loads the old list (the default answer is a 404)
    server_.script(answer(200, GetParam().body));
    LogCapture log;
    cycle();
    const auto lines = log.lines();
    // `fmt::runtime` is needed because `kNotAList` is a `std::string` and not a format known at
    // compile time.
    const std::string expected =
        GetParam().error.empty() ? fmt::format(fmt::runtime(kNotAList), list_path_) : kDecompress + GetParam().error;
    EXPECT_THAT(lines, Contains(expected));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Signatures successfully updated"))));
    // Unlike a failed status, a refused body is not followed by a reload.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Loaded"))));
    EXPECT_EQ(file_text(), kOldList);
    EXPECT_THAT(strays(), IsEmpty());
    EXPECT_EQ(hashes(), (ioc::SignatureHashes{"1111111111111111111111111111111111111111111111111111111111111111", "2222222222222222222222222222222222222222222222222222222222222222"}));
}

// The first six fail while unpacking or in the UTF-8 check and name their error. The last two
// unpack well and fail as documents: one lacks the closing bracket, the other is an object.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RefusedBody,
    ::testing::Values(BadBody{"PlainJson", R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])", "invalid gzip header"},
                      BadBody{"Empty", "", "invalid gzip header"},
                      BadBody{"Truncated", truncated_gzip(), "unexpected end of gzip stream"},
                      BadBody{"WrongChecksum", wrong_checksum(), "corrupt gzip stream does not have a matching checksum"},
                      BadBody{"CorruptDeflate", corrupt_deflate(), "corrupt deflate stream"},
                      BadBody{"InvalidUtf8", gzip("[{\"sha256\": \"a\xFF\"}]"), "stream did not contain valid UTF-8"},
                      BadBody{"InvalidJson", gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"), ""},
                      BadBody{"JsonObject", gzip(R"({"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GzipMembers, OnlyTheFirstMemberCounts) {
    fake_server::FakeServer server;
    testing::TempDir dir;
    auto config = testing::detector_config(server.http_url() + "/", dir.path());
    // The gzip format allows members to be joined, and many tools unpack them all. Here that would
    // give two arrays in a row, which is no JSON document; reading stops after the first member,
    // so the second and the plain text behind it are ignored.
    server.script(answer(200, gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])") + gzip(R"([{"sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}])") + "trailing"));
    auto detector = std::make_shared<ioc::SharedIoCDetector>(testing::make_detector(config, false));
    // The temporary downloader lives until the end of the full statement, and so for as long as
    // the coroutine that uses it runs.
    test_runtime().block_on(sync_for(config, detector).sync_signatures());
    EXPECT_EQ(fake_server::read_file(dir.path() + "/signatures.json"), R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])");
    ASSERT_EQ(server.requests("http").size(), 1u);
    EXPECT_EQ(server.requests("http")[0].at("target"), kRoute);  // the trailing "/" of the URL is dropped
}

/// The HTTPS port presents a certificate from the test CA, which is no built-in root.
class UntrustedServer : public SignatureSyncTest {
protected:
    // Static because the options are needed in the constructor, before any member exists, and so
    // that the certificates are generated once. `dir` is declared first, so it is there before the
    // files are written into it and is destroyed after `made`.
    static const fake_server::TestCerts& certs() {
        static fake_server::TempDir dir;
        static const fake_server::TestCerts made = fake_server::generate_test_certs(dir.path());
        return made;
    }
    static fake_server::Options tls_options() {
        fake_server::Options options;
        options.cert_path = certs().server_cert;
        options.key_path = certs().server_key;
        return options;
    }

    UntrustedServer() : SignatureSyncTest(tls_options()) {}

    // The base version assigns `config_` as a whole, so it has to run before the two settings are
    // changed.
    void SetUp() override {
        SignatureSyncTest::SetUp();
        config_.agent.server_url = server_.https_url();
        config_.agent.dev_mode = true;  // changes nothing for the download
    }
};

TEST_F(UntrustedServer, IsRefusedEvenWithSslCertFileNamingItsCa) {
    server_.script(answer(200, gzip(R"([{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}])")));
    // OpenSSL's default trust lookup honours `SSL_CERT_FILE`. The second round names the very CA
    // that signed the server certificate, so a client using that lookup would connect; both rounds
    // must fail alike.
    for (bool with_env : {false, true}) {
        if (with_env) ::setenv("SSL_CERT_FILE", certs().ca_cert.c_str(), 1);
        LogCapture log;
        cycle();
        const auto lines = log.lines();
        EXPECT_THAT(lines, Contains(HasSubstr("ERROR zelto_agent::detection::sync: Network error during signature sync: ")))
            << "SSL_CERT_FILE set: " << with_env;
        EXPECT_THAT(lines, Contains(loaded_line(2)));
        EXPECT_EQ(file_text(), kOldList);
    }
    ::unsetenv("SSL_CERT_FILE");
    // The TLS handshake fails before any HTTP is sent, so neither round leaves a request behind.
    EXPECT_TRUE(server_.requests("http").empty());

    // Control: the same request trusting the test CA goes through, so the refusal above is
    // about trust alone.
    grpc::client::HttpClientOptions options;
    options.trusted_roots_pem = fake_server::read_file(certs().ca_cert);
    auto client = grpc::client::HttpClient::create(options);
    ASSERT_TRUE(client.ok());
    auto response = client->send(grpc::client::HttpRequest::get(server_.https_url() + kRoute));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 200);
}

TEST(PublicRoots, AreMozillasRootsAsPem) {
    const std::string_view pem = public_roots_pem();
    std::size_t count = 0;
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, public_root_files());
    EXPECT_GT(count, 100u);

    // Every section decodes, and the well-known roots are among them.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<std::string> names;
    // The reader returns null at the end of the data and also at a section it cannot decode. A bad
    // certificate therefore ends the loop early, and the comparison with `count` reveals it. Each
    // certificate returned belongs to the caller and is freed in the loop.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // Zeroed because the lookup leaves the buffer alone when a subject has no common name.
        // Such a root is then added as an empty string and still counts.
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        names.emplace_back(name);
        X509_free(cert);
    }
    BIO_free(bio);
    EXPECT_EQ(names.size(), count);
    EXPECT_THAT(names, Contains("ISRG Root X1"));
    EXPECT_THAT(names, Contains("DigiCert Global Root G2"));
    EXPECT_THAT(names, Contains("GlobalSign"));
}

/// Feeds `stream` to a GunzipStream in pieces of `piece` bytes; the content, or the error.
Result<std::string> gunzip_in_pieces(std::string_view stream, std::size_t piece, std::size_t max_bytes) {
    std::string out;
    GunzipStream gunzip(max_bytes, [&out](std::string_view content) -> Result<void> {
        out.append(content);
        return ok_result();
    });
    while (!stream.empty()) {
        const std::size_t n = std::min(piece, stream.size());
        auto more = gunzip.feed(stream.substr(0, n));
        if (!more) return more.error();
        // False means that the first gzip member is complete, so the rest of the input is left
        // unread.
        if (!*more) break;
        stream.remove_prefix(n);
    }
    // Missing input is not an error while feeding, as more could follow; `finish` is what reports
    // a member that was cut short.
    if (auto ended = gunzip.finish(); !ended) return ended.error();
    return out;
}

TEST(Gunzip, CapsTheDecompressedSize) {
    const std::string text(100000, 'x');
    const std::string stream = gzip(text);
    EXPECT_EQ(gunzip_in_pieces(stream, stream.size(), text.size()).value(), text);
    // The cap is inclusive: 100000 bytes pass with a cap of 100000 and are refused with 99999, the
    // number the message shows.
    auto refused = gunzip_in_pieces(stream, stream.size(), text.size() - 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "decompressed signatures exceed 99999 bytes");
}

struct PieceCase {
    const char* name;
    std::size_t piece;
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class GunzipPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(GunzipPieces, GiveTheSameContentAndTheSameCapAsOneStream) {
    std::string text;
    // Each entry is 12 + 64 + 3 = 79 bytes, 1580000 in all, so the content spans many output
    // buffers. The multiplier varies the digits; the largest product, 19999 * 7919 = 158372081,
    // still fits an `int`. The text is not a complete array, which does not matter as nothing here
    // parses it.
    for (int i = 0; i < 20000; ++i) text += fmt::format("{{\"sha256\": \"{:064x}\"}},", i * 7919);
    const std::string stream = gzip(text) + "ignored after the member";
    EXPECT_EQ(gunzip_in_pieces(stream, GetParam().piece, text.size()).value(), text);

    auto capped = gunzip_in_pieces(stream, GetParam().piece, text.size() - 1);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().message, fmt::format("decompressed signatures exceed {} bytes", text.size() - 1));

    // Half the stream ends inside the deflate data. The cap is the full size again, so the missing
    // end is the one thing left to report.
    auto cut = gunzip_in_pieces(stream.substr(0, stream.size() / 2), GetParam().piece, text.size());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message, "unexpected end of gzip stream");
}

// `Whole` is far larger than the stream, so the `min` in the helper turns it into a single feed.
// One byte at a time splits the header, the codes and the trailer at every possible place.
INSTANTIATE_TEST_SUITE_P(Sizes, GunzipPieces,
                         ::testing::Values(PieceCase{"OneByte", 1}, PieceCase{"Odd", 4099}, PieceCase{"Whole", 1u << 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GunzipStream, ABombIsStoppedAtTheCapAfterLittleOutput) {
    // About 100 KB that would inflate to 100 MiB of zeros.
    const std::string bomb = gzip(std::string(100u << 20, '\0'));
    // Deflate shrinks at most about 1032 to 1, so 104857600 zeros need a little over 100000 bytes.
    // The check makes sure that the input really is small.
    ASSERT_LT(bomb.size(), 200'000u);
    std::size_t handed_on = 0;
    // The sink counts and does not store. The whole input arrives in one `feed`, so the cap has to
    // be applied while inflating; a check after the call would let all 100 MiB through to here.
    GunzipStream gunzip(1u << 20, [&handed_on](std::string_view content) -> Result<void> {
        handed_on += content.size();
        return ok_result();
    });
    auto fed = gunzip.feed(bomb);
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().message, "decompressed signatures exceed 1048576 bytes");
    EXPECT_LE(handed_on, 1u << 20);
}

struct Utf8Case {
    const char* name;
    std::vector<std::string> pieces;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Pieces : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Pieces, AreCheckedAcrossTheirBoundaries) {
    Utf8StreamCheck check;
    bool ok = true;
    // `feed` stands on the left of `&&` so that later pieces are still fed after a failure, and a
    // valid piece cannot turn the result back to true.
    for (const auto& piece : GetParam().pieces) ok = check.feed(piece) && ok;
    // `finish` catches a sequence that was begun and not completed, which no single `feed` can
    // judge.
    EXPECT_EQ(ok && check.finish(), GetParam().valid);
}

// E2 82 opens a three-byte sequence whose last byte does not come. C0 AF would be an overlong form
// of the slash and ED A0 80 the surrogate U+D800; UTF-8 forbids both, even though their bytes have
// the right pattern. No pieces at all is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Pieces,
    ::testing::Values(Utf8Case{"Ascii", {"[{\"sha256\"", ": \"aa\"}]"}, true},
                      Utf8Case{"TwoByteSplit", {"caf\xC3", "\xA9"}, true},
                      Utf8Case{"FourByteSplitThrice", {"\xF0", "\x9F", "\x98", "\x80!"}, true},
                      Utf8Case{"EndsInsideASequence", {"ok", "\xE2\x82"}, false},
                      Utf8Case{"InvalidByte", {"a\xFF", "b"}, false},
                      Utf8Case{"InvalidByteAtTheEnd", {"a", "\xFF"}, false},
                      Utf8Case{"Overlong", {"\xC0", "\xAF"}, false},
                      Utf8Case{"Surrogate", {"\xED\xA0", "\x80"}, false},
                      Utf8Case{"Empty", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignatureSyncTest, LeftoverTemporaryListsAreRemovedBeforeTheDownload) {
    // The names to be removed start with `.signatures.json.`, including the last dot.
    // `.signatures.jsonx` lacks that dot and `other.json` the whole prefix, so both stay. The 404
    // shows that the clean-up does not depend on a successful download.
    dir_.write(".signatures.json.0123456789abcdef", std::string(10000, '['));
    dir_.write(".signatures.json.abc", "[]");
    dir_.write(".signatures.jsonx", "not one of them");
    dir_.write("other.json", "[]");
    cycle();  // the default answer is a 404
    std::vector<std::string> left = strays();
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre(".signatures.jsonx", "other.json"));
    EXPECT_EQ(file_text(), kOldList);
}

TEST(SyncPause, ZeroMeansOneHour) {
    config::Config config;
    // Zero stands for the default and must not become a loop without a pause.
    config.av.update_interval_seconds = 0;
    EXPECT_EQ(sync_pause(config), std::chrono::seconds(3600));
    config.av.update_interval_seconds = 60;
    EXPECT_EQ(sync_pause(config), std::chrono::seconds(60));
}

TEST_F(SignatureSyncTest, PauseIsCountedFromTheEndOfACycle) {
    // The first answer takes a second; the next request must come a full pause after it.
    server_.script({{"method", "GET"}, {"path", kRoute}, {"sequence", json::array({{{"status", 304}, {"delay", 1.0}},
                                                                                    {{"status", 304}}})}});
    detector_ = make_shared_detector();
    SignatureSync sync = sync_for(config_, detector_);
    LogCapture log;
    // The system clock, because this moment is compared with the server's time stamps, which are
    // seconds since the epoch.
    const auto started = std::chrono::system_clock::now();
    // The closure holds `sync` by reference, so the task must have finished before this function
    // returns. That is why it is cancelled and then polled, for up to 500 * 10 ms = 5 s.
    auto body = [&sync]() { return sync.run(700ms); };
    auto task = runtime::Task::spawn(test_runtime().executor(), std::move(body));
    const auto records = server_.wait_for(2, "http", 10s);
    task.cancel();
    for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task.finished());
    ASSERT_GE(records.size(), 2u);

    const double first = records[0].at("time").get<double>();
    const double second = records[1].at("time").get<double>();
    const double start = std::chrono::duration<double>(started.time_since_epoch()).count();
    EXPECT_LT(first - start, 0.5);             // the first cycle does not wait for the pause
    // The gap must lie between 1.65 s and 2.7 s. Were the pause counted from the start of the
    // cycle, its 0.7 s would be over before the answer came, and the gap would be close to 1 s.
    EXPECT_GE(second - first, 1.0 + 0.7 - 0.05);  // delay of the answer, then the whole pause
    EXPECT_LT(second - first, 1.0 + 0.7 + 1.0);
    EXPECT_THAT(log.lines(), Contains(line("INFO", "Starting dynamic signature sync task...")));
}

}  // namespace
}  // namespace zelto::hash_list
