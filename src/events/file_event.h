// The file event stream: what the file-watch thread sends the detection engine for every
// created or modified regular file, and what the engine gives the watch when it asks for
// one (the daemon's own files to pass over, a check of each file's content).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/file_identity.h"
#include "platform/own_files.h"
#include "runtime/channel.h"

namespace zelto::events {

/// One file event's record: path, size, modified_time, hash_sha256, hash_md5, entropy.
using FileEventMap = std::unordered_map<std::string, std::string>;

/// A check of one file's content, fed every piece of the reads that give the digests, in
/// order, and then asked for its score; nothing of the content needs to be kept for it.
class ContentCheck {
public:
    virtual ~ContentCheck();
    /// Takes the next piece of the content.
    virtual void feed(std::string_view piece) = 0;
    /// The score of the content fed, for the file whose path text (valid UTF-8) is `path`;
    /// none when it looks harmless.
    virtual std::optional<double> score(std::string_view path) const = 0;
    /// The Shannon entropy of the content fed in bits per byte (0 for none), when the check
    /// counts the bytes anyway (then present from the start): the watch takes the record's
    /// entropy from it rather than counting every byte a second time. None: the check does
    /// not count them.
    virtual std::optional<double> entropy() const { return std::nullopt; }
    /// Makes the check as a fresh one is, so that one check can serve read after read on a
    /// thread (a new one costs an allocation and its cleared tables, paid in every file's
    /// alert time); false when it cannot, and the caller then makes a new one.
    virtual bool restart() { return false; }
};

/// Makes a fresh check for each read of a file.
using ContentCheckFactory = std::function<std::unique_ptr<ContentCheck>()>;

/// What the content check gave.
struct ContentCheckResult {
    std::optional<double> score;
};

/// One file event as the detection engine receives it.
struct FileEvent {
    /// The record, as sent and logged ("path" with ill-formed UTF-8 repaired).
    FileEventMap record;
    /// The path as the file system names it (any bytes): the one to open the file by.
    std::string path;
    /// Present when the content check ran on the content the record's digests come from.
    std::optional<ContentCheckResult> content_check;
    /// The file the content keys were read from (device and inode); none when not read.
    std::optional<platform::FileIdentity> identity;
    /// When the watch looked at the file: the change it reports happened before (none: not
    /// known). A read of the file that began later sees at least that change.
    std::optional<std::chrono::steady_clock::time_point> seen_at;
    /// True when the watch left the record's digests ("hash_sha256", "hash_md5") to the
    /// engine's read: a file of many MiB, whose read would hold up the watch. The engine
    /// reads it and scans it with the digests of that read (as it does every event that
    /// carries no digests).
    bool digests_left = false;
};

/// The sending end of the file event channel.
using FileEventSender = runtime::Sender<FileEvent>;

/// What the watch thread is given besides its paths and the sender.
struct WatchOptions {
    /// The daemon's own files: they give no event (none: no such files).
    std::shared_ptr<const platform::OwnFiles> own_files;
    /// Checks the content of every file that is read (empty: no check).
    ContentCheckFactory content_check;
    /// Handles a measured event on the watch thread itself: true when it did, else the event
    /// is sent as usual (empty: every event is sent).
    std::function<bool(const FileEvent&)> handle_at_once;
    /// The generation of the lists the files are judged against, which changes with every
    /// replacement of the hash list or the indicators; none while it cannot be told at once
    /// (empty: the lists never change).
    std::function<std::optional<std::uint64_t>()> lists_generation;
    /// Told the path of each file removed from a watched tree (empty: nobody is told).
    std::function<void(const std::string& path)> removed;
};

}  // namespace zelto::events
