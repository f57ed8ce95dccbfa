/*
 * Inflates one gzip member held in memory into a growing string. Each round of the loop hands zlib
 * the unread input and the free output, advances both positions by what was used, then ends, goes
 * on or turns the zlib code into an error. Inflater owns the zlib state and releases it on each
 * way out.
 */
#include "detection/gunzip.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

namespace zelto::detection::sync {

namespace {

// zlib counts in 32-bit units; larger buffers are fed in slices.
constexpr std::size_t kSlice = 1u << 30;

class Inflater {
public:
    Inflater() : ok_(inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK) {
        if (ok_) inflateGetHeader(&stream_, &header_);
    }
    ~Inflater() {
        if (ok_) inflateEnd(&stream_);
    }
    // zlib holds the address of header_, so a copy would leave it pointing into the other object.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }
    bool header_done() const { return header_.done == 1; }

private:
    z_stream stream_{};
    gz_header header_{};
    // Declared after stream_ and header_ because members are initialised in this order:
    // inflateInit2 must run on a stream already zeroed, not be wiped afterwards.
    bool ok_;
};

}  // namespace

Result<std::string> gunzip(std::string_view input, std::size_t max_bytes, std::stop_token stop) {
    Inflater inflater;
    if (!inflater.ok()) return make_error("the gzip decoder could not be set up");
    z_stream& zs = inflater.stream();

    std::string out;
    // The extra byte tells content that just fits from content that is too long. For 1000 input
    // bytes the first guess is 69536, doubled as needed up to max_bytes + 1.
    out.resize(std::min(max_bytes + 1, input.size() * 4 + 65536));
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    for (;;) {
        if (stop.stop_requested()) return make_error("decompression cancelled");
        if (out_pos == out.size()) {
            if (out_pos > max_bytes) {
                return make_error(fmt::format("decompressed signatures exceed {} bytes", max_bytes));
            }
            out.resize(std::min(max_bytes + 1, out.size() * 2));
        }
        const std::size_t in_len = std::min(kSlice, input.size() - in_pos);
        const std::size_t out_len = std::min(kSlice, out.size() - out_pos);
        // Pointers are set anew each round, since a resize may have moved the output.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + in_pos));
        zs.avail_in = static_cast<uInt>(in_len);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
        zs.avail_out = static_cast<uInt>(out_len);

        const int rc = inflate(&zs, Z_NO_FLUSH);
        in_pos += in_len - zs.avail_in;
        out_pos += out_len - zs.avail_out;

        if (rc == Z_STREAM_END) break;
        // If the input is used up here, the next call can make no progress and gives Z_BUF_ERROR.
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // only room was missing
        if (rc == Z_BUF_ERROR) {
            // All input was used and the member did not end; zlib alone would call this Z_OK.
            if (!inflater.header_done()) return make_error("invalid gzip header");
            return make_error("unexpected end of gzip stream");
        }
        if (rc == Z_DATA_ERROR) {
            if (!inflater.header_done()) return make_error("invalid gzip header");
            const char* message = zs.msg ? zs.msg : "";
            if (std::strcmp(message, "incorrect data check") == 0 || std::strcmp(message, "incorrect length check") == 0) {
                return make_error("corrupt gzip stream does not have a matching checksum");
            }
            return make_error("corrupt deflate stream");
        }
        if (rc == Z_MEM_ERROR) return make_error("out of memory while decompressing");
        return make_error(fmt::format("gzip decoder error {}", rc));
    }
    // The member can end in the same call that fills the extra byte, which skips the test at the
    // loop's top.
    if (out_pos > max_bytes) return make_error(fmt::format("decompressed signatures exceed {} bytes", max_bytes));
    out.resize(out_pos);
    return out;
}

}  // namespace zelto::detection::sync
