/*
 * Turns the kernel's mount table into a list of volumes with names and sizes. read_volumes parses
 * the text, lets select_volume_mounts keep one local mount for each device, and only then calls
 * statvfs, so that file systems recognised as remote, which may be slow to answer, are not asked.
 * Names come from the disk label links where one matches, otherwise from the mount source.
 * Failures shorten or empty the list and are not reported.
 */
#include "platform/volumes.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "platform/proc_read.h"

namespace zelto::platform {

namespace {

// mountinfo writes blank, tab, line feed and backslash as \ooo.
std::string unescape_octal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            // A first digit of at most 3 keeps the value within one byte, since \377 is 255.
            // Anything else is copied unchanged.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                // The loop adds the fourth step. Decoded characters are not looked at again, so
                // \134040 gives a backslash followed by the plain digits 040.
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// udev writes label links with \xNN escapes ("My\x20Disk").
std::string unescape_hex(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
            // For \x20 this gives 2 * 16 + 0 = 32, a blank; the test above has ruled out the -1
            // that hex gives for other characters.
            out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    // Empty means the path could not be resolved. disk_labels never stores an empty key, so such a
    // source finds no label.
    if (::realpath(path.c_str(), buffer) == nullptr) return {};
    return buffer;
}

// Device path (resolved) to label, from /dev/disk/by-label.
std::map<std::string, std::string> disk_labels() {
    std::map<std::string, std::string> labels;
    const std::string dir_path = "/dev/disk/by-label";
    const detail::DirHandle dir(::opendir(dir_path.c_str()));
    if (!dir) return labels;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string device = real_path(dir_path + "/" + name);
        // If several labels lead to the same device, the first one readdir returns is kept.
        if (!device.empty()) labels.emplace(device, unescape_hex(name));
    }
    return labels;
}

std::string volume_name(const MountEntry& mount, const std::map<std::string, std::string>& labels) {
    // Only an absolute source is resolved, as realpath would look up a bare name in the working
    // folder.
    if (!mount.source.empty() && mount.source.front() == '/') {
        const auto it = labels.find(real_path(mount.source));
        if (it != labels.end()) return it->second;
    }
    const auto slash = mount.source.find_last_of('/');
    // Without a label, "/dev/sda1" gives "sda1", and a source with no slash is used whole.
    return slash == std::string::npos ? mount.source : mount.source.substr(slash + 1);
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // id parent major:minor root mount-point options [optional...] - type source super
        const auto fields = split_blanks(line);
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The optional fields vary in number, so type and source are found from the lone "-". It
        // must come after the six fixed fields and have at least two fields behind it; if there is
        // none, the distance to the end is 0 and the line is skipped.
        if (fields.size() < 6 || separator - fields.begin() < 6 || fields.end() - separator < 3) {
            continue;
        }
        MountEntry entry;
        entry.device_number = std::string(fields[2]);
        // Unescaping has to follow the splitting, or a blank inside a path would cut it into two
        // fields.
        entry.root = unescape_octal(fields[3]);
        entry.mount_point = unescape_octal(fields[4]);
        entry.fs_type = unescape_octal(separator[1]);
        entry.source = unescape_octal(separator[2]);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

bool is_remote_file_system(std::string_view fs_type) {
    // The array size must match the list: a larger one would add empty names, which an empty type
    // would match.
    static constexpr std::array<std::string_view, 19> kRemote = {
        "nfs",   "nfs4",     "cifs",  "smb3",  "smbfs", "ncpfs", "afs",  "ceph",  "glusterfs",
        "lustre", "9p",      "gfs2",  "ocfs2", "davfs", "coda",  "sshfs", "fuse", "curlftpfs", "smb"};
    // Every type with this prefix counts as remote, such as "fuse.sshfs", whatever lies behind it.
    // "fuseblk" has no dot, is not in the list, and so passes as local.
    if (fs_type.substr(0, 5) == "fuse.") return true;
    return std::find(kRemote.begin(), kRemote.end(), fs_type) != kRemote.end();
}

bool is_pseudo_file_system(std::string_view fs_type) {
    static constexpr std::array<std::string_view, 27> kPseudo = {
        "proc",        "sysfs",      "devtmpfs", "devpts",   "tmpfs",     "ramfs",
        "cgroup",      "cgroup2",    "securityfs", "debugfs", "tracefs",  "pstore",
        "bpf",         "mqueue",     "hugetlbfs", "configfs", "fusectl",  "autofs",
        "binfmt_misc", "rpc_pipefs", "nsfs",     "efivarfs", "selinuxfs", "rootfs",
        "devfs",       "nfsd",       "binder"};
    return std::find(kPseudo.begin(), kPseudo.end(), fs_type) != kPseudo.end();
}

std::vector<MountEntry> select_volume_mounts(const std::vector<MountEntry>& mounts) {
    std::vector<MountEntry> selected;
    std::set<std::string> devices;
    for (const auto& mount : mounts) {
        if (is_remote_file_system(mount.fs_type) || is_pseudo_file_system(mount.fs_type)) continue;
        // A bind mount of a folder shows that folder as its root, so only mounts of a whole file
        // system go on.
        if (mount.root != "/") continue;
        // This comes after the other tests so that a rejected mount does not use up its device
        // number. If 8:1 is mounted at "/" and then at "/mnt", only "/" is kept.
        if (!devices.insert(mount.device_number).second) continue;
        selected.push_back(mount);
    }
    return selected;
}

std::vector<Volume> read_volumes(const std::string& mountinfo) {
    std::vector<Volume> volumes;
    const auto content = detail::read_small_file(mountinfo, 16 * 1024 * 1024);
    if (!content.text) return volumes;
    const auto mounts = select_volume_mounts(parse_mountinfo(*content.text));
    if (mounts.empty()) return volumes;
    const auto labels = disk_labels();
    for (const auto& mount : mounts) {
        struct statvfs st {};
        if (::statvfs(mount.mount_point.c_str(), &st) != 0) continue;
        Volume volume;
        volume.name = volume_name(mount, labels);
        volume.mount_point = mount.mount_point;
        // The block counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 make 4096000
        // bytes. The cast comes first so that the product is computed in 64 bits.
        volume.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
        // f_bavail leaves out blocks reserved for the superuser, so total less available can be
        // more than what files occupy.
        volume.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace zelto::platform
