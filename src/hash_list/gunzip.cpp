/*
 * Inflates gzip data as it arrives and checks that text cut at arbitrary points is UTF-8.
 * GunzipStream runs each input piece through zlib into one fixed buffer and hands the filled part
 * to the sink before the buffer is reused. An error leaves the member unended, so finish(), called
 * after the last piece, fails as well. Utf8StreamCheck works on its own, carrying at most three
 * bytes from one piece to the next.
 */
#include "hash_list/gunzip.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "utils/utf8.h"

namespace zelto::hash_list {

namespace {

// zlib counts in 32-bit units; larger inputs are fed in slices.
constexpr std::size_t kSlice = 1u << 30;
// Content is handed on in pieces of this size at most.
constexpr std::size_t kOutputPiece = 64u << 10;
// The longest UTF-8 sequence.
constexpr std::size_t kMaxSequence = 4;

Error too_large(std::size_t max_bytes) {
    return make_error(fmt::format("decompressed signatures exceed {} bytes", max_bytes));
}

}  // namespace

struct GunzipStream::Inflater {
    z_stream stream{};
    gz_header header{};
    bool ok = false;
    std::array<unsigned char, kOutputPiece> out{};

    // Adding 16 to the window bits makes zlib accept only the gzip wrapper. The attached header
    // record lets header.done tell a bad header from bad data later.
    Inflater() : ok(inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK) {
        if (ok) inflateGetHeader(&stream, &header);
    }
    ~Inflater() {
        if (ok) inflateEnd(&stream);
    }
    // zlib keeps pointers to both stream and header, so they must stay at one address.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

GunzipStream::GunzipStream(std::size_t max_bytes, Sink sink)
    : inflater_(std::make_unique<Inflater>()), max_bytes_(max_bytes), sink_(std::move(sink)) {}

GunzipStream::~GunzipStream() = default;

Result<bool> GunzipStream::feed(std::string_view input) {
    if (ended_) return false;
    if (!inflater_->ok) return make_error("the gzip decoder could not be set up");
    z_stream& zs = inflater_->stream;
    while (!input.empty()) {
        const std::size_t in_len = std::min(kSlice, input.size());
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        zs.avail_in = static_cast<uInt>(in_len);
        // Inflate this slice to its end, one output piece at a time.
        for (;;) {
            zs.next_out = inflater_->out.data();
            zs.avail_out = static_cast<uInt>(inflater_->out.size());
            const int rc = inflate(&zs, Z_NO_FLUSH);
            const std::size_t made = inflater_->out.size() - zs.avail_out;
            if (made > 0) {
                // The subtraction cannot wrap, since produced_ never passes the cap. With a cap of
                // 100000, a full first piece of 65536 leaves 34464, and a next piece of 40000 is
                // refused before the sink sees it.
                if (made > max_bytes_ - produced_) return too_large(max_bytes_);
                produced_ += made;
                // The view points into the reused buffer, so the sink must copy whatever it keeps.
                if (auto taken = sink_(std::string_view(reinterpret_cast<const char*>(inflater_->out.data()), made));
                    !taken) {
                    return taken.error();
                }
            }
            if (rc == Z_STREAM_END) {
                ended_ = true;
                return false;
            }
            if (rc == Z_DATA_ERROR) {
                if (inflater_->header.done != 1) return make_error("invalid gzip header");
                const char* message = zs.msg ? zs.msg : "";
                if (std::strcmp(message, "incorrect data check") == 0 ||
                    std::strcmp(message, "incorrect length check") == 0) {
                    return make_error("corrupt gzip stream does not have a matching checksum");
                }
                return make_error("corrupt deflate stream");
            }
            if (rc == Z_MEM_ERROR) return make_error("out of memory while decompressing");
            // Z_BUF_ERROR only means no progress: when a slice's last output exactly fills the
            // buffer, the extra call makes nothing, leaves avail_out at full size and so ends the
            // loop.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return make_error(fmt::format("gzip decoder error {}", rc));
            // Output room to spare means the slice is used up: zlib wants more input.
            if (zs.avail_out != 0) break;
        }
        input.remove_prefix(in_len - zs.avail_in);
    }
    return true;
}

Result<void> GunzipStream::finish() const {
    if (ended_) return ok_result();
    if (inflater_->ok && inflater_->header.done != 1) return make_error("invalid gzip header");
    return make_error("unexpected end of gzip stream");
}

bool Utf8StreamCheck::feed(std::string_view piece) {
    if (!valid_) return false;
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_) + std::string(piece);
        pending_.clear();
        piece = joined;
    }
    const auto error = utils::utf8_error_offset(piece);
    if (!error) return true;
    // An ill-formed part that reaches the end may just be a sequence cut in two.
    const std::string_view tail = piece.substr(*error);
    // With E2 82 ending one piece and AC starting the next, the two bytes wait in pending_ and are
    // checked again as E2 82 AC.
    if (tail.size() < kMaxSequence && utils::read_utf8_sequence(tail).length == tail.size()) {
        pending_.assign(tail);
        return true;
    }
    valid_ = false;
    return false;
}

}  // namespace zelto::hash_list
