/*
 * Keeps a locked set of file identities and answers whether an examined file is in it. Owner and
 * write permission are checked both when a file is added and at each lookup, so a recorded file
 * whose mode is later opened to others stops counting even though its identity stays in the set. A
 * rename through replace_file drops the identity of the file it replaced.
 */
#include "platform/own_files.h"

#include <unistd.h>

#include <cstdio>

namespace zelto::platform {

namespace {

/// True when the file is the daemon's user's and nobody else may write into it: whatever
/// someone else may put into a file must be analysed.
bool written_only_by(const struct stat& info, uid_t owner) {
    return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

OwnFiles::OwnFiles() : owner_(::geteuid()) {}

std::optional<FileIdentity> OwnFiles::add(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !written_only_by(info, owner_)) return std::nullopt;
    const FileIdentity identity = identity_of(info);
    std::lock_guard lock(mutex_);
    files_.insert(identity);
    return identity;
}

void OwnFiles::forget(const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    files_.erase(identity);
}

bool OwnFiles::contains(const struct stat& info) const {
    if (!written_only_by(info, owner_)) return false;
    std::lock_guard lock(mutex_);
    return files_.contains(identity_of(info));
}

bool OwnFiles::contains_path(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && contains(info);
}

int replace_file(OwnFiles* own_files, const std::string& from, const std::string& to) {
    if (!own_files) return std::rename(from.c_str(), to.c_str());
    struct stat replaced {};
    struct stat moved {};
    // Both identities must be read before the rename, after which the old target can no longer be
    // looked up by this name. When both names are links to one inode, rename changes nothing and
    // the identity must stay recorded.
    const bool had_target = ::lstat(to.c_str(), &replaced) == 0 && ::lstat(from.c_str(), &moved) == 0 &&
                            identity_of(replaced) != identity_of(moved);
    const int renamed = std::rename(from.c_str(), to.c_str());
    if (renamed == 0 && had_target) own_files->forget(identity_of(replaced));
    return renamed;
}

}  // namespace zelto::platform
