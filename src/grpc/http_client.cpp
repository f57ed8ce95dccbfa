/*
 * Sends HTTP requests through libcurl and gives back the final answer or an error text. A request
 * gathers its headers and body, keeping the first mistake for send() to report; send() then runs
 * one transfer per hop and follows redirects itself, under a single deadline, so that credentials
 * can be dropped when the origin changes. Within a hop, perform() prepares the client's easy
 * handle and run_transfer() drives it, while the callbacks fill a Receiver: on_header() takes the
 * head and asks the caller what to do with the body, on_body() feeds the consumer it got. The easy
 * handle is shared by a client's transfers, so one send must end before the next begins.
 */
#include "grpc/http_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grpc/tls_material.h"
#include "grpc/url.h"

namespace zelto::grpc::client {
namespace {

using Clock = std::chrono::steady_clock;
// Redirects followed at most: with 10, a request makes up to 11 transfers, and a redirect in the
// answer to the eleventh is an error.
constexpr int kMaxRedirects = 10;

// Folds ASCII letters only, whatever the locale. The four-iterator std::equal also compares
// lengths, so "Cookie" does not match "Cookies".
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A header name may hold only the characters HTTP allows in a token: no blank, colon or control
// character, and not the empty name.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Control characters other than tab are refused. A CR or LF would let a value start a header line
// of its own, and a NUL would cut the line short where header_lines() passes it as a C string.
// Bytes from 0x80 up are accepted.
bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

/// Headers that carry credentials: they go only to the origin the request was made for.
bool is_credential_header(std::string_view name) {
    return iequals(name, "Authorization") || iequals(name, "X-API-Key") || iequals(name, "Cookie") ||
           iequals(name, "Proxy-Authorization");
}

// call_once makes threads that create their first clients together wait until libcurl's global
// set-up has finished.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// The easy handle must have been taken out of the multi handle before this runs; run_transfer()
// does so before its unique_ptr goes.
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The statuses that send() follows when a Location comes with them. Other 3xx answers, such as
// 304, go to the caller as final ones.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// What one transfer does with what arrives: the head is taken when its blank line comes in,
/// and the body goes to the consumer chosen for it.
struct Receiver {
    CURL* easy = nullptr;
    // Borrowed from the caller of perform(), and called at most once per transfer.
    const BodyChoice* choose = nullptr;
    HttpResponse head;                 // status and headers of the final answer
    std::optional<std::string> location;  // where a redirect that is followed leads
    bool head_done = false;            // the final head is in; what follows is body or trailers
    bool stopped = false;              // the transfer was ended on purpose: the exchange succeeds
    // Empty when nothing wants the body, which ends the transfer at its head.
    BodyConsumer consumer;
    std::optional<Error> failure;      // the consumer's error
};

// libcurl calls this once for each header line. The lines themselves are passed over; only the
// blank line matters, since by then libcurl has parsed the whole head and can list it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* receiver = static_cast<Receiver*>(user);
    const std::size_t n = size * count;
    if (receiver->head_done) return n;  // trailers
    const std::string_view line(data, n);
    if (line != "\r\n" && line != "\n") return n;

    // The blank line that ends a head: an interim answer (1xx) is followed by another one.
    long status = 0;
    curl_easy_getinfo(receiver->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    HttpResponse& head = receiver->head;
    head.status = status;
    head.headers.clear();
    curl_header* previous = nullptr;
    // Request -1 means the latest one on this handle, and CURLH_HEADER leaves out trailers and the
    // headers of interim answers. A name sent twice gives two entries.
    while (curl_header* h = curl_easy_nextheader(receiver->easy, CURLH_HEADER, -1, previous)) {
        head.headers.emplace_back(h->name, h->value);
        previous = h;
    }
    // Set before the body is decided on, so that trailers, which also come through this callback,
    // cannot replace the head.
    receiver->head_done = true;
    if (is_redirect(status)) receiver->location = head.header("Location");
    // An empty Location leads nowhere: the answer is then treated as final, and its body is
    // offered to the caller.
    if (receiver->location && receiver->location->empty()) receiver->location.reset();
    // The caller's choice is not asked about a redirect that will be followed. The consumer stays
    // empty, so the body of such an answer is not read and cannot mix with the final one.
    if (!receiver->location) receiver->consumer = (*receiver->choose)(head);
    if (receiver->consumer) return n;
    // Nothing wants the body: stopping here is the end of a successful exchange.
    receiver->stopped = true;
    // Taking fewer bytes than offered makes libcurl abort with a write error; `stopped` is what
    // lets perform() tell this from a real failure.
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* receiver = static_cast<Receiver*>(user);
    const std::size_t n = size * count;
    if (!receiver->consumer) {
        receiver->stopped = true;
        return 0;
    }
    // The consumer has three answers: an error fails the exchange with its text, false ends it
    // early as a success, and true asks for more.
    auto more = receiver->consumer(std::string_view(data, n));
    if (!more) {
        receiver->failure = more.error();
        return 0;
    }
    if (!*more) {
        receiver->stopped = true;
        return 0;
    }
    return n;
}

/// Keeps a body in memory, up to `limit` bytes.
BodyConsumer keep_body(std::string& body, std::size_t limit) {
    return [&body, limit](std::string_view piece) -> Result<bool> {
        // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and
        // 8 bytes held, a piece of 2 is added and a piece of 3 is refused before anything is
        // copied.
        if (piece.size() > limit - body.size()) {
            return make_error(fmt::format("response body too large: larger than {} bytes", limit));
        }
        body.append(piece);
        return true;
    };
}

// Thrown from the JSON parser's callback to leave the parse at once; a type of its own keeps it
// apart from the library's exceptions.
struct DepthExceeded {};

}  // namespace

// ---------------------------------------------------------------------------------------
// HttpRequest

HttpRequest::HttpRequest(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

// A bad header does not interrupt the chain of calls: the first error is kept, later headers are
// ignored, and send() refuses the request before connecting.
HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
    if (failed()) return *this;
    if (!is_token(name)) {
        error_ = fmt::format("invalid HTTP header name \"{}\"", name);
    } else if (!is_header_value(value)) {
        // The value itself is never repeated: it may be a secret.
        error_ = fmt::format("invalid HTTP header value for \"{}\"", name);
    } else {
        headers_.emplace_back(std::string(name), std::string(value));
    }
    return *this;
}

// An earlier Content-Type is removed, so the request carries one only. Empty content still counts
// as a body here, unlike in HttpClient::request().
HttpRequest& HttpRequest::body(std::string content, std::string_view content_type) {
    body_ = std::move(content);
    has_body_ = true;
    auto same = [](const HttpHeader& h) { return iequals(h.first, "Content-Type"); };
    headers_.erase(std::remove_if(headers_.begin(), headers_.end(), same), headers_.end());
    return header("Content-Type", content_type);
}

// Strings that are not valid UTF-8 get replacement characters; with the default handler dump()
// would throw on them.
HttpRequest& HttpRequest::json(const nlohmann::json& value) {
    return body(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// ---------------------------------------------------------------------------------------
// HttpResponse

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // The first match wins when the server sent the name more than once.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// Gives "404 Not Found", or the number alone for a status without a known phrase, such as "299".
// The phrase comes from our own table, not from the server's status line.
std::string HttpResponse::status_text() const {
    const std::string_view reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Result<nlohmann::json> HttpResponse::json(std::size_t max_depth) const {
    // The parser reports the outermost value at depth 0 and what it holds at depth 1. With
    // max_depth 1, "[1]" passes, while the number in "[[1]]" is at depth 2 and ends the parse.
    // Returning true keeps the element.
    const auto limit = [max_depth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (static_cast<std::size_t>(depth) > max_depth) throw DepthExceeded{};
        return true;
    };
    try {
        return nlohmann::json::parse(body, limit);
    } catch (const DepthExceeded&) {
        return make_error(fmt::format("invalid JSON in the response: nested deeper than {} levels", max_depth));
    } catch (const nlohmann::json::exception& e) {
        return make_error(fmt::format("invalid JSON in the response: {}", e.what()));
    }
}

// An empty result means an unlisted status; status_text() relies on that.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// ---------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Impl {
    HttpClientOptions options;
    // Reused by every transfer of this client; perform() resets it each time. Null only when its
    // creation failed, which the destructor allows for.
    CURL* easy = nullptr;

    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        // The private key stays in the options for the client's whole life, because each transfer
        // hands it to libcurl again.
        if (options.identity) wipe(options.identity->key_pem);
    }

    struct Transfer {
        HttpResponse response;
        // Absolute address of the next hop; empty when `response` is the final answer.
        std::string redirect_url;
    };

    // Makes one hop and follows nothing itself. `deadline` is that of the whole exchange, not of
    // this hop.
    Result<Transfer> perform(const HttpRequest& request, const ParsedUrl& url, const BodyChoice& choose,
                             Clock::time_point deadline, const std::stop_token& stop);
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, as unique_ptr
// needs to destroy it. A moved-from client has no Impl and must not send.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    init_curl_once();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->easy = curl_easy_init();
    if (!impl->easy) return make_error("the HTTP client could not be built: libcurl failed to initialise");
    return HttpClient(std::move(impl));
}

// A header refused here is reported by send(). An empty body means no body at all, and the fields
// are set directly, so no Content-Type is added beyond the caller's own.
Result<HttpResponse> HttpClient::request(std::string method, std::string url, std::vector<HttpHeader> headers,
                                         std::string body, std::stop_token stop) {
    HttpRequest built(std::move(method), std::move(url));
    for (const auto& [name, value] : headers) built.header(name, value);
    built.has_body_ = !body.empty();
    built.body_ = std::move(body);
    return send(built, std::move(stop));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) {
    std::string body;
    const std::size_t limit = impl_->options.max_response_bytes;
    // The consumer writes to the local `body` by reference. It lives in the Receiver inside
    // perform(), so it is gone before `body` is moved into the response.
    const BodyChoice keep = [&body, limit](const HttpResponse&) { return keep_body(body, limit); };
    auto response = send(request, keep, std::move(stop));
    if (response) response->body = std::move(body);
    return response;
}

Result<HttpResponse> HttpClient::send_head(const HttpRequest& request, std::stop_token stop) {
    // An empty consumer makes on_header() stop the transfer as soon as the final head is in.
    const BodyChoice none = [](const HttpResponse&) { return BodyConsumer(); };
    return send(request, none, std::move(stop));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const BodyChoice& choose, std::stop_token stop) {
    if (request.failed()) return make_error(*request.error());
    auto origin = url_origin(request.url());
    if (!origin) return make_error(fmt::format("invalid request URL \"{}\": {}", request.url(), origin.error().message));

    // One deadline covers all hops: with a total of 30 seconds and a first hop that took 12, the
    // rest share 18.
    const auto deadline = Clock::now() + impl_->options.total_timeout;
    // Redirects rewrite this copy; the caller's request keeps its method, body and credentials.
    HttpRequest current = request;
    for (int hop = 0;; ++hop) {
        // The transfer is made from this very parse, so the origin judged is the one reached.
        auto url = ParsedUrl::parse(current.url());
        if (!url) return make_error(fmt::format("request to {} failed: {}", current.url(), url.error().message));
        auto transfer = impl_->perform(current, *url, choose, deadline, stop);
        if (!transfer) return transfer.error();
        const long status = transfer->response.status;
        // A redirect status without a usable Location is handed back like any other answer.
        if (!is_redirect(status) || transfer->redirect_url.empty()) return std::move(transfer->response);
        if (hop == kMaxRedirects) return make_error(fmt::format("request to {} failed: too many redirects", request.url()));

        auto next = url_origin(transfer->redirect_url);
        if (!next) {
            return make_error(fmt::format("request to {} failed: redirect to an unsupported URL", current.url()));
        }
        // Compared with the first origin, not with the previous hop. Credentials removed once stay
        // removed, even if a later redirect leads back to where the request began.
        if (*next != *origin) {
            auto credential = [](const HttpHeader& h) { return is_credential_header(h.first); };
            auto& headers = current.headers_;
            headers.erase(std::remove_if(headers.begin(), headers.end(), credential), headers.end());
        }
        // A 303 turns any method but HEAD into GET; 301 and 302 do so for POST only. A PUT
        // answered with 302 is therefore repeated as a PUT with its body, and 307 and 308 change
        // no method.
        const bool to_get = status == 303 || ((status == 301 || status == 302) && current.method_ == "POST");
        if (to_get && current.method_ != "HEAD") {
            current.method_ = "GET";
            current.body_.clear();
            current.has_body_ = false;
            auto content = [](const HttpHeader& h) { return iequals(h.first, "Content-Type"); };
            auto& headers = current.headers_;
            headers.erase(std::remove_if(headers.begin(), headers.end(), content), headers.end());
        }
        current.url_ = std::move(transfer->redirect_url);
    }
}

namespace {

/// The options every transfer starts from: the parsed URL, the protocols, the time limits
/// and where the head, the body and libcurl's error text go.
void set_transfer_options(CURL* easy, const ParsedUrl& url, const HttpClientOptions& options,
                          std::chrono::milliseconds left, char* error_buffer, Receiver& receiver) {
    // libcurl reads this handle during the transfer, so the parsed URL must outlive it; send()
    // holds it for the length of the hop.
    curl_easy_setopt(easy, CURLOPT_CURLU, url.handle());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects: send() does, since it has to check the origin and rewrite
    // the request between hops.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this, libcurl may use signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // What is left of the whole exchange's time. perform() has made sure it is above zero, because
    // libcurl takes 0 as no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &receiver);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
    // Keeps a proxy's answer to CONNECT away from on_header(), which would take its blank line for
    // the end of the final head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

/// The trusted roots (only they count when given) and the client identity, when configured
/// (libcurl copies them; it takes their bytes as modifiable).
void set_tls_material(CURL* easy, HttpClientOptions& options) {
    if (options.trusted_roots_pem) {
        curl_blob roots{options.trusted_roots_pem->data(), options.trusted_roots_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
        // The default bundle and directory are cleared so that the system's roots do not count
        // beside the given ones.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (options.identity) {
        curl_blob cert{options.identity->cert_chain_pem.data(), options.identity->cert_chain_pem.size(),
                       CURL_BLOB_COPY};
        curl_blob key{options.identity->key_pem.data(), options.identity->key_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
}

using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

/// The request's header lines as libcurl takes them; none when memory ran out.
std::optional<HeaderList> header_lines(const std::vector<HttpHeader>& headers, bool has_body) {
    // Owns the lines from the first one on, so an early return frees what was built.
    HeaderList list;
    const auto add = [&list](const std::string& line) {
        // Appending returns the list's head, which only changes from empty to the first node.
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        // Only the first node is stored. Resetting to the same head again would free the list that
        // is still being built.
        if (head && !list) list.reset(head);
        return head != nullptr;
    };
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
        if (!add(value.empty() ? name + ";" : fmt::format("{}: {}", name, value))) return std::nullopt;
        has_content_type = has_content_type || iequals(name, "Content-Type");
    }
    // A line with a name and no value, "Name:", tells libcurl to leave out the header it would add
    // by itself.
    if (has_body) {
        if (!add("Expect:")) return std::nullopt;  // no 100-continue round trip for large bodies
        if (!has_content_type && !add("Content-Type:")) return std::nullopt;  // no form-encoded default
    }
    return list;
}

/// The method, and the body that goes with it.
void set_method(CURL* easy, const std::string& method, bool has_body, const std::string& content) {
    // A GET with a body takes the last branch: POSTFIELDS alone would turn it into a POST, so its
    // name is set as a custom request.
    if (method == "GET" && !has_body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // A POST without a body still goes out as one, with length 0; another method without a
        // body, such as DELETE, sends none.
        if (has_body || method == "POST") {
            // The explicit size lets the content hold NUL bytes, where libcurl would otherwise
            // measure it as a C string. POSTFIELDS does not copy, so the content must stay
            // unchanged until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, content.c_str());
        }
    }
}

/// How a transfer run ended.
struct RunOutcome {
    /// False when the transfer could not be started at all.
    bool started = false;
    /// The stop was requested while it ran.
    bool cancelled = false;
    /// libcurl's result of the transfer.
    CURLcode code = CURLE_OK;
};

/// Runs the prepared transfer to its end, or until `stop` is requested (which wakes the wait).
RunOutcome run_transfer(CURL* easy, const std::stop_token& stop) {
    RunOutcome outcome;
    // The multi handle is made for this transfer alone and holds its connection, which closes with
    // it: hops do not reuse connections.
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return outcome;
    outcome.started = true;
    {
        // This block ends before the multi handle is touched again. Destroying the stop_callback
        // waits for a callback running on another thread, so neither the flag nor the handle can
        // vanish under it.
        std::atomic<bool> stop_flag{false};
        CURLM* handle = multi.get();
        // If the stop was requested already, the callback runs right here, and the loop ends after
        // its first pass.
        std::stop_callback wake(stop, [&stop_flag, handle] {
            stop_flag = true;
            curl_multi_wakeup(handle);
        });
        int running = 1;
        while (true) {
            if (curl_multi_perform(handle, &running) != CURLM_OK) break;
            if (stop_flag || running == 0) break;
            // Sleeps until a socket is ready, a timer of libcurl is due, a wake-up comes or a
            // second has passed. A wake-up sent between the flag check and this call is not lost:
            // it makes the poll return at once.
            curl_multi_poll(handle, nullptr, 0, 1000, nullptr);
        }
        // A stop that has arrived by now counts as a cancellation, even when the transfer has just
        // finished.
        outcome.cancelled = stop_flag;
        int queued = 0;
        // The transfer's own result comes only in this message; curl_multi_perform() reports on
        // the multi handle.
        while (CURLMsg* message = curl_multi_info_read(handle, &queued)) {
            if (message->msg == CURLMSG_DONE) outcome.code = message->data.result;
        }
        // The loop broke off because the multi handle failed. No completion message exists then,
        // and the initial CURLE_OK would pass for success.
        if (running != 0 && !outcome.cancelled) outcome.code = CURLE_FAILED_INIT;
    }
    // Detaches the easy handle, which outlives this multi handle and serves the next transfer.
    curl_multi_remove_handle(multi.get(), easy);
    return outcome;
}

}  // namespace

Result<HttpClient::Impl::Transfer> HttpClient::Impl::perform(const HttpRequest& request, const ParsedUrl& url,
                                                              const BodyChoice& choose, Clock::time_point deadline,
                                                              const std::stop_token& stop) {
    const auto fail = [&](std::string_view text) {
        return make_error(fmt::format("request to {} failed: {}", request.url(), text));
    };
    if (stop.stop_requested()) return fail("cancelled");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as timed out too.
    if (left.count() <= 0) return fail("timed out");

    // Clears what the previous transfer set, such as a custom method or a HEAD without body, and
    // its pointers to a Receiver and error buffer that no longer exist.
    curl_easy_reset(easy);
    char error_buffer[CURL_ERROR_SIZE] = {};
    Receiver receiver;
    receiver.easy = easy;
    receiver.choose = &choose;
    set_transfer_options(easy, url, options, left, error_buffer, receiver);
    set_tls_material(easy, options);
    auto headers = header_lines(request.headers(), request.has_body_);
    if (!headers) return fail("out of memory");
    // libcurl does not copy the list; `headers` keeps it alive until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers->get());
    set_method(easy, request.method(), request.has_body_, request.content());

    const RunOutcome run = run_transfer(easy, stop);
    if (!run.started) return fail("the HTTP client could not start the transfer");
    if (run.cancelled) return fail("cancelled");
    // Checked before libcurl's code, since a consumer's error also shows up there as a mere write
    // error.
    if (receiver.failure) return fail(receiver.failure->message);
    // A transfer stopped on purpose ends with a write error from libcurl: the head is in.
    if (!receiver.stopped && run.code != CURLE_OK) {
        // libcurl does not fill the buffer for every failure; the general text for the code stands
        // in then.
        return fail(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(run.code));
    }
    if (!receiver.head_done) return fail("no answer");

    Transfer transfer;
    transfer.response = std::move(receiver.head);
    if (receiver.location) {
        // A relative Location such as "/login" is resolved against the URL of this hop, not of the
        // first request.
        auto next = resolve_url(request.url(), *receiver.location);
        if (!next) return fail(fmt::format("redirect to an unsupported URL: {}", next.error().message));
        transfer.redirect_url = std::move(*next);
    }
    return transfer;
}

}  // namespace zelto::grpc::client
