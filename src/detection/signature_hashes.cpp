#include "detection/signature_hashes.h"

#include <utility>

#include "detection/hash_list_parser.h"
#include "utils/file_read.h"

namespace zelto::detection::ioc {

std::string signature_file_path(const config::Config& config) {
    return config.av.signature_path + "/signatures.json";
}

HashListRead read_hash_list(const std::string& path, std::stop_token stop) {
    HashListParser parser;
    utils::StreamOptions options;
    // Non-blocking and regular files only: a FIFO put in the list's place cannot stall a read.
    options.max_bytes = kMaxHashListBytes;
    options.sha256 = false;
    options.md5 = false;
    options.on_chunk = [&parser](std::string_view piece) { parser.feed(piece); };
    options.stop = std::move(stop);
    auto streamed = utils::stream_regular_file(path, options);
    if (!streamed) return {streamed.error().message, std::nullopt, std::nullopt};
    HashListRead read{std::nullopt, parser.finish(), streamed->opened};
    // Told apart from a bad document, so that an unreadable list can be reported as such.
    if (!parser.text_is_utf8()) read.error = "stream did not contain valid UTF-8";
    return read;
}

std::optional<SignatureHashes> load_signature_hashes(const std::string& path, std::stop_token stop) {
    return read_hash_list(path, std::move(stop)).hashes;
}

std::optional<SignatureHashes> parse_signature_hashes(std::string_view text) {
    HashListParser parser;
    parser.feed(text);
    return parser.finish();
}

}  // namespace zelto::detection::ioc
