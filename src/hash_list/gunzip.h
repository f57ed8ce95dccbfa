// Decompression of the downloaded hash list: one gzip member, checksum verified, with a
// cap on the decompressed size. The stream form inflates the body piece by piece as it
// arrives and hands each piece of content on at once, so neither the body nor the list is
// ever held whole. A stream that stops early is an error, not a short result.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::hash_list {

/// Inflates one gzip member fed in pieces. Errors are "invalid gzip header", "corrupt
/// deflate stream", "corrupt gzip stream does not have a matching checksum", "unexpected
/// end of gzip stream", a size message once the content would exceed the cap, or the
/// sink's own error.
class GunzipStream {
public:
    /// Takes each piece of content; an error stops the decompression with it.
    using Sink = std::function<Result<void>(std::string_view content)>;

    /// A decompressor whose content may reach `max_bytes` in all.
    GunzipStream(std::size_t max_bytes, Sink sink);
    ~GunzipStream();
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;

    /// Feeds compressed bytes: true while the member goes on, false once it has ended
    /// (anything after its end is ignored).
    Result<bool> feed(std::string_view input);

    /// After the last input: fails when the member has not ended.
    Result<void> finish() const;

    /// Bytes of content handed on so far.
    std::size_t size() const { return produced_; }

private:
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
    std::size_t max_bytes_;
    Sink sink_;
    std::size_t produced_ = 0;
    bool ended_ = false;
};

/// Checks UTF-8 text that arrives in pieces: a sequence split between pieces is held back
/// until its end arrives.
class Utf8StreamCheck {
public:
    /// False once the text so far cannot be valid UTF-8.
    bool feed(std::string_view piece);
    /// True when the whole text was valid UTF-8 (no sequence left unfinished).
    bool finish() const { return valid_ && pending_.empty(); }
    /// False once the text so far cannot be valid UTF-8 (a sequence may still be unfinished).
    bool valid_so_far() const { return valid_; }

private:
    std::string pending_;
    bool valid_ = true;
};

}  // namespace zelto::hash_list
