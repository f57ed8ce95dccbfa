#include "hash_list/signature_hashes.h"

#include <utility>

#include "hash_list/hash_list_parser.h"
#include "utils/file_read.h"

namespace zelto::hash_list {

std::string signature_file_path(const config::Config& config) {
    return config.av.signature_path + "/signatures.json";
}

HashListFile HashListFile::of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::optional<SignatureHashes> HashListCache::find(const struct stat& opened) const {
    const std::lock_guard lock(mutex_);
    if (!key_ || *key_ != HashListFile::of(opened)) return std::nullopt;
    return hashes_;
}

void HashListCache::remember(const struct stat& opened, const SignatureHashes& hashes) {
    SignatureHashes previous;
    {
        const std::lock_guard lock(mutex_);
        key_ = HashListFile::of(opened);
        previous = std::exchange(hashes_, hashes);
    }
    // A set no reader holds any more is freed here, outside the lock.
}

HashListRead read_hash_list(const std::string& path, std::stop_token stop, HashListCache* cache) {
    HashListParser parser;
    std::optional<SignatureHashes> known;
    struct stat opened {};
    utils::StreamOptions options;
    // Non-blocking and regular files only: a FIFO put in the list's place cannot stall a read.
    options.max_bytes = kMaxHashListBytes;
    options.sha256 = false;
    options.md5 = false;
    // The file that was read last is not read again: its set is shared.
    options.accept = [cache, &known, &opened](const struct stat& info) {
        opened = info;
        if (cache) known = cache->find(info);
        return !known;
    };
    options.on_chunk = [&parser](std::string_view piece) { parser.feed(piece); };
    options.stop = std::move(stop);
    auto streamed = utils::stream_regular_file(path, options);
    if (known) return {std::nullopt, std::move(known), opened};
    if (!streamed) return {streamed.error().message, std::nullopt, std::nullopt};
    HashListRead read{std::nullopt, parser.finish(), streamed->opened};
    // Told apart from a bad document, so that an unreadable list can be reported as such.
    if (!parser.text_is_utf8()) read.error = "stream did not contain valid UTF-8";
    if (cache && read.hashes && !read.error) cache->remember(streamed->opened, *read.hashes);
    return read;
}

std::optional<SignatureHashes> load_signature_hashes(const std::string& path, std::stop_token stop,
                                                     HashListCache* cache) {
    return read_hash_list(path, std::move(stop), cache).hashes;
}

}  // namespace zelto::hash_list
