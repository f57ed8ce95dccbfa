// HTTP/2 front end (cleartext, prior knowledge) over an nghttp2 server session. The session
// is fed the bytes read from the socket; requests whose stream has ended are answered in
// order of completion; what the session wants to send is gathered in rounds of bounded
// size and written with one call per round, answer bodies straight from the shared string
// that holds them (only frame headers and control frames are copied). Streams open at once, the header bytes they hold and the time a request may take to
// arrive are limited, so that streams that never end cannot pile up; a connection whose
// header block decodes to more than 64 KiB, or that keeps sending blocks the session
// refuses, is closed, so that compressed headers cannot keep the daemon busy.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/http_date.h"
#include "ipc/protocols.h"

namespace zelto::ipc::detail {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// Output gathered for one write; more waits for the next round, so that a connection
/// never holds all its answers' frames at once.
constexpr std::size_t kOutputChunk = 256 * 1024;
/// Length of a frame header.
constexpr std::size_t kFrameHeader = 9;
/// Per-field overhead in the header list size (RFC 9113, SETTINGS_MAX_HEADER_LIST_SIZE).
constexpr std::size_t kHeaderFieldOverhead = 32;
/// Decoded bytes (counted as for the header list size) that one header block may carry;
/// a connection that sends more is closed. HPACK lets a few bytes name a long field again
/// and again, so this is what bounds the work a connection can cause.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
/// Header blocks the library decodes only to keep its table in step (streams it refuses
/// beyond the advertised limit) that a connection may send; beyond it the connection is
/// closed. A client that opened streams before it read the limit stays well below it.
constexpr std::size_t kMaxIgnoredHeaderBlocks = 128;

/// One request stream: what was received, and the answer body while it is being sent.
struct Stream {
    Request request;
    /// When its first HEADERS frame began: the request must end within the request time.
    Clock::time_point opened = Clock::now();
    std::size_t header_bytes = 0;
    /// Its head went over a limit: nothing more is kept, and it is reset once the block ends.
    bool oversized = false;
    bool complete = false;
    /// The answer body, shared with the answer cache where it comes from there.
    std::shared_ptr<const std::string> body;
    std::size_t sent = 0;
    /// Where the DATA frame the library is preparing starts in the body.
    std::size_t frame_offset = 0;
};

/// One round of output: the bytes copied out of the session (control frames, answer
/// headers, DATA frame headers) and the slices of answer bodies between them, in order.
/// It keeps the bodies it refers to alive until the write is done, since a stream may
/// close as soon as its last frame has been gathered.
class Output {
public:
    void clear() {
        copied_.clear();
        pieces_.clear();
        bodies_.clear();
        size_ = 0;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void copy(const void* data, std::size_t size) {
        if (size == 0) return;
        if (pieces_.empty() || pieces_.back().body != nullptr) pieces_.push_back(Piece{nullptr, copied_.size(), 0});
        copied_.append(static_cast<const char*>(data), size);
        pieces_.back().size += size;
        size_ += size;
    }

    void refer(const std::shared_ptr<const std::string>& body, std::size_t offset, std::size_t size) {
        if (size == 0) return;
        if (bodies_.empty() || bodies_.back() != body) bodies_.push_back(body);
        pieces_.push_back(Piece{body->data(), offset, size});
        size_ += size;
    }

    /// The buffers to write, valid until the next change.
    const std::vector<asio::const_buffer>& buffers() {
        buffers_.clear();
        for (const Piece& piece : pieces_) {
            const char* base = piece.body != nullptr ? piece.body : copied_.data();
            buffers_.emplace_back(base + piece.offset, piece.size);
        }
        return buffers_;
    }

    /// Gives back the memory of a large round once the connection has nothing open.
    void shrink(std::size_t keep) {
        if (copied_.capacity() > keep) std::string().swap(copied_);
    }

private:
    /// A slice of `body` from `offset`, or of the copied bytes when `body` is null.
    struct Piece {
        const char* body;
        std::size_t offset;
        std::size_t size;
    };
    std::string copied_;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const std::string>> bodies_;
    std::vector<asio::const_buffer> buffers_;
    std::size_t size_ = 0;
};

/// Owns the nghttp2 server session of one connection and the streams it carries, and
/// keeps what the deadlines are counted from: the last request progress (a request
/// received whole, answer headers or data sent), never control frames.
class Http2Session {
public:
    Http2Session(const ServerOptions& options, Activity& activity)
        : header_limit_(options.header_limit),
          header_budget_(options.connection_header_budget),
          max_streams_(std::max<std::uint32_t>(options.max_concurrent_streams, 1)),
          activity_(activity) {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Http2Session::on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Session::on_frame_send);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
        nghttp2_session_callbacks_set_send_data_callback(callbacks, &Http2Session::send_data);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return;
        }
        // Closed streams are forgotten at once: nothing here needs their priority state.
        nghttp2_option_set_no_closed_streams(option, 1);
        if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (!session_) return;
        const std::uint32_t list_limit = static_cast<std::uint32_t>(std::min<std::size_t>(header_limit_, UINT32_MAX));
        const std::array<nghttp2_settings_entry, 3> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams_},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, list_limit},
            // No priority tree, so PRIORITY frames cannot make the session keep idle streams.
            {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
        }};
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
            nghttp2_session_del(session_);
            session_ = nullptr;
        }
    }
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;
    ~Http2Session() {
        if (session_) nghttp2_session_del(session_);
    }

    bool ok() const { return session_ != nullptr; }

    /// Feeds received bytes; false on a protocol error (the session may still have a GOAWAY to send).
    bool receive(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const ssize_t used = nghttp2_session_mem_recv(session_, bytes, size);
            if (used < 0) return false;
            bytes += used;
            size -= static_cast<std::size_t>(used);
        }
        return true;
    }

    /// Streams whose request has ended since the last call, in order of completion.
    std::vector<std::int32_t> take_ready() { return std::exchange(ready_, {}); }

    /// The request of a ready stream; none when the client has reset it meanwhile.
    std::optional<Request> request_of(std::int32_t id) const {
        auto it = streams_.find(id);
        if (it == streams_.end()) return std::nullopt;
        return it->second->request;
    }

    /// Queues the answer on stream `id`; a HEAD answer carries the headers only.
    void submit(std::int32_t id, Response answer, bool head_only) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        Stream& stream = *it->second;
        const std::string status = std::to_string(answer.status);
        const std::string length = std::to_string(answer.text().size());
        const std::string& date = current_http_date();
        std::array<nghttp2_nv, 4> fields{};
        std::size_t count = 0;
        const auto add = [&fields, &count](std::string_view name, std::string_view value) {
            fields[count++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        add(":status", status);
        if (!answer.content_type.empty()) add("content-type", answer.content_type);
        add("content-length", length);
        add("date", date);

        nghttp2_data_provider provider{};
        const nghttp2_data_provider* body = nullptr;
        if (!head_only) {
            stream.body = answer.take_shared_body();
            provider.source.ptr = &stream;
            provider.read_callback = &Http2Session::read_body;
            body = &provider;
        }
        if (nghttp2_submit_response(session_, id, fields.data(), count, body) != 0) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    /// What the session wants to send now, up to about `limit` bytes (the rest follows
    /// at the next call); false on a session failure.
    bool take_output(Output& out, std::size_t limit) {
        out.clear();
        output_ = &out;
        bool healthy = true;
        while (out.size() < limit) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) healthy = false;
            if (n <= 0) break;
            out.copy(data, static_cast<std::size_t>(n));
        }
        output_ = nullptr;
        return healthy;
    }

    /// True while some stream is open (its request arriving or its answer being sent).
    bool has_streams() const { return !streams_.empty(); }

    /// False once the connection is done on both sides (GOAWAY and no open streams).
    bool wants_io() const { return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_); }

    /// When the connection is closed unless a request moves: the request time after the
    /// opening (until a first request has arrived) and after the start of the oldest
    /// request still arriving, the idle time after the last progress.
    Clock::time_point deadline(Clock::time_point opened, const ServerOptions& options) const {
        const auto request = request_time(options);
        Clock::time_point until = progress_ ? *progress_ + options.idle_timeout : opened + request;
        for (const auto& [id, stream] : streams_) {
            if (!stream->complete) until = std::min(until, stream->opened + request);
        }
        return until;
    }

private:
    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void made_progress() {
        progress_ = Clock::now();
        activity_.touch();
    }

    /// Counts the header blocks that the library decodes without handing them over.
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
        Http2Session& session = self(user_data);
        if (hd->type == NGHTTP2_CONTINUATION) return 0;
        if (session.block_pending_ && !session.block_handed_over_) ++session.ignored_blocks_;
        if (session.ignored_blocks_ > kMaxIgnoredHeaderBlocks) return NGHTTP2_ERR_CALLBACK_FAILURE;
        session.block_pending_ = hd->type == NGHTTP2_HEADERS;
        session.block_handed_over_ = false;
        return 0;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Session& session = self(user_data);
        session.block_handed_over_ = true;
        session.block_bytes_ = 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // The library refuses streams beyond the advertised limit; this also holds
            // before the client has acknowledged it.
            if (session.streams_.size() >= session.max_streams_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            session.streams_[frame->hd.stream_id] = std::make_unique<Stream>();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        Http2Session& session = self(user_data);
        const std::size_t field = namelen + valuelen + kHeaderFieldOverhead;
        // Every field of every block counts, trailers and refused heads too.
        session.block_bytes_ += field;
        if (session.block_bytes_ > kMaxHeaderBlock) return NGHTTP2_ERR_CALLBACK_FAILURE;
        Stream* stream = session.find(frame->hd.stream_id);
        if (!stream || stream->complete || stream->oversized) return 0;  // trailers add nothing to the request
        // One request's head, and all the heads the connection holds, each have a limit.
        // The stream is reset when its block has ended, so that the rest of the block is
        // still counted above.
        if (stream->header_bytes + field > session.header_limit_ ||
            session.header_bytes_ + field > session.header_budget_) {
            stream->oversized = true;
            return 0;
        }
        stream->header_bytes += field;
        session.header_bytes_ += field;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") {
            stream->request.method = v;
        } else if (n == ":path") {
            stream->request.target = v;
        } else if (!n.empty() && n.front() != ':') {
            stream->request.headers.emplace_back(n, v);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Session& session = self(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS) {
            Stream* stream = session.find(frame->hd.stream_id);
            if (stream && stream->oversized && !stream->complete) {
                stream->complete = true;  // never answered
                nghttp2_submit_rst_stream(session.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                          NGHTTP2_INTERNAL_ERROR);
                return 0;
            }
        }
        const bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (request_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            Stream* stream = session.find(frame->hd.stream_id);
            if (stream && !stream->complete) {
                stream->complete = true;
                session.ready_.push_back(frame->hd.stream_id);
                session.made_progress();
            }
        }
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // Answers leaving count as progress; SETTINGS, PING and WINDOW_UPDATE do not.
        if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) self(user_data).made_progress();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Http2Session& session = self(user_data);
        auto it = session.streams_.find(stream_id);
        if (it == session.streams_.end()) return 0;
        session.header_bytes_ -= it->second->header_bytes;
        session.streams_.erase(it);
        return 0;
    }

    /// Says how much of the body the next DATA frame carries; the bytes themselves are
    /// gathered by send_data, without a copy.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        Stream& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream.body->size() - stream.sent);
        stream.frame_offset = stream.sent;
        stream.sent += n;
        *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (stream.sent == stream.body->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    /// Adds one whole DATA frame to the round: its header, any padding, and the body slice.
    static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                         nghttp2_data_source* source, void* user_data) {
        Http2Session& session = self(user_data);
        if (session.output_ == nullptr) return NGHTTP2_ERR_WOULDBLOCK;
        const Stream& stream = *static_cast<const Stream*>(source->ptr);
        if (stream.frame_offset + length > stream.body->size()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        Output& out = *session.output_;
        out.copy(framehd, kFrameHeader);
        const std::size_t padding = frame->data.padlen;
        if (padding > 0) {
            const auto pad_length = static_cast<std::uint8_t>(padding - 1);
            out.copy(&pad_length, 1);
        }
        out.refer(stream.body, stream.frame_offset, length);
        if (padding > 1) {
            const std::string zeros(padding - 1, '\0');
            out.copy(zeros.data(), zeros.size());
        }
        return 0;
    }

    nghttp2_session* session_ = nullptr;
    std::size_t header_limit_;
    std::size_t header_budget_;
    std::uint32_t max_streams_;
    Activity& activity_;
    /// Header bytes held by the open streams together.
    std::size_t header_bytes_ = 0;
    /// Decoded bytes of the header block being received.
    std::size_t block_bytes_ = 0;
    /// A HEADERS frame began a block, and whether the library handed that block over.
    bool block_pending_ = false;
    bool block_handed_over_ = false;
    /// Header blocks decoded without being handed over.
    std::size_t ignored_blocks_ = 0;
    /// The last request progress; none before the first request has arrived.
    std::optional<Clock::time_point> progress_;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::int32_t> ready_;
    /// The round being gathered, while take_output runs.
    Output* output_ = nullptr;
};

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, beast::flat_buffer& buffer, const ServerContext& context,
                                  Activity& activity, Clock::time_point opened) {
    const ServerOptions& options = context.options;
    Http2Session session(options, activity);
    if (!session.ok()) co_return;

    bool healthy = session.receive(buffer.data().data(), buffer.size());
    buffer.consume(buffer.size());
    Output output;
    std::array<char, 16 * 1024> input;
    for (;;) {
        for (const std::int32_t id : session.take_ready()) {
            std::optional<Request> request = session.request_of(id);
            if (!request) continue;
            const bool head_only = is_head(*request);
            std::optional<Response> answer = context.respond_now(*request);
            if (!answer) answer = co_await context.respond(std::move(*request));
            session.submit(id, std::move(*answer), head_only);
        }
        if (!session.take_output(output, kOutputChunk)) co_return;
        const bool more = output.size() >= kOutputChunk;
        if (!output.empty()) {
            connection.expires_after(options.idle_timeout);
            auto [write_error, written] = co_await asio::async_write(connection.socket(), output.buffers(), kTuple);
            if (write_error) co_return;
        }
        output.clear();
        if (more) continue;
        // A connection without open streams keeps no large buffer.
        if (!session.has_streams()) output.shrink(64 * 1024);
        if (!healthy || !session.wants_io()) co_return;

        // Counted from request progress: frames that carry no request do not renew it.
        connection.expires_at(session.deadline(opened, options));
        auto [read_error, received] = co_await connection.socket().async_read_some(asio::buffer(input), kTuple);
        if (read_error) co_return;
        healthy = session.receive(input.data(), received);
    }
}

}  // namespace zelto::ipc::detail
