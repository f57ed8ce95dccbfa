#include "platform/own_files.h"

#include <sys/stat.h>

#include <utility>

namespace zelto::platform {

namespace {

bool same_file(const std::string& path, dev_t device, ino_t inode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

void OwnFiles::add_path(std::string path) {
    if (path.empty()) return;
    std::lock_guard lock(mutex_);
    paths_.push_back(std::move(path));
}

void OwnFiles::add_path_source(std::function<std::vector<std::string>()> source) {
    if (!source) return;
    std::lock_guard lock(mutex_);
    sources_.push_back(std::move(source));
}

bool OwnFiles::contains(dev_t device, ino_t inode) const {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths_) {
        if (same_file(path, device, inode)) return true;
    }
    for (const auto& source : sources_) {
        for (const auto& path : source()) {
            if (same_file(path, device, inode)) return true;
        }
    }
    return false;
}

bool OwnFiles::contains_path(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return contains(st.st_dev, st.st_ino);
}

}  // namespace zelto::platform
