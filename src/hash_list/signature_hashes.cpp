#include "hash_list/signature_hashes.h"

#include <utility>

#include "hash_list/hash_list_parser.h"
#include "logging/log.h"
#include "platform/file_read.h"

namespace zelto::hash_list {

namespace {

/// Log target of the set file kept beside the list.
constexpr std::string_view kSetTarget = "zelto_agent::hash_list";

}  // namespace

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

void HashListCache::release_resident() const {
    const std::lock_guard lock(mutex_);
    hashes_.release_resident();
}

SignatureHashes keep_as_set_file(const std::string& list_path, SignatureHashes hashes, const ListSource& source,
                                 platform::OwnFiles* own_files) {
    const std::string path = set_file_path(list_path);
    auto mapped = write_set_file(path, hashes, source, own_files);
    if (!mapped) {
        logging::warn(kSetTarget, "Could not keep the hash set in {}: {}", path, mapped.error().message);
        return hashes;
    }
    return std::move(*mapped);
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
    std::unique_lock<std::mutex> reading;
    if (cache) reading = cache->begin_read();
    HashListParser parser;
    std::optional<SignatureHashes> known;
    struct stat opened {};
    // Taken before the open: the list's change time is judged against it.
    const std::int64_t read_started = wall_clock_ns();
    const std::string set_path = set_file_path(path);
    platform::StreamOptions options;
    // Non-blocking and regular files only: a FIFO put in the list's place cannot stall a read.
    options.max_bytes = kMaxHashListBytes;
    options.sha256 = false;
    options.md5 = false;
    // The file that was read last is not read again: its set is shared.
    options.accept = [cache, &known, &opened, &set_path](const struct stat& info) {
        opened = info;
        if (!cache) return true;
        known = cache->find(info);
        // The set kept from this very list is mapped instead of parsing the list again.
        if (!known) known = open_set_file(set_path, info, cache->own_files());
        // A set is built: the pages of the one in use may leave resident memory meanwhile.
        if (!known) cache->release_resident();
        return !known;
    };
    options.on_chunk = [&parser](std::string_view piece) { parser.feed(piece); };
    options.stop = std::move(stop);
    auto streamed = platform::stream_regular_file(path, options);
    if (known) {
        if (cache) cache->remember(opened, *known);
        return {std::nullopt, std::move(known), opened};
    }
    if (!streamed) return {streamed.error().message, std::nullopt, std::nullopt};
    HashListRead read{std::nullopt, parser.finish(), streamed->opened};
    // Told apart from a bad document, so that an unreadable list can be reported as such.
    if (!parser.text_is_utf8()) read.error = "stream did not contain valid UTF-8";
    if (cache && read.hashes && !read.error) {
        read.hashes = keep_as_set_file(path, std::move(*read.hashes), ListSource{streamed->opened, read_started},
                                       cache->own_files());
        cache->remember(streamed->opened, *read.hashes);
    }
    return read;
}

std::optional<SignatureHashes> load_signature_hashes(const std::string& path, std::stop_token stop,
                                                     HashListCache* cache) {
    return read_hash_list(path, std::move(stop), cache).hashes;
}

}  // namespace zelto::hash_list
