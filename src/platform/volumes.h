// Mounted volumes with their space, from /proc/self/mountinfo and statvfs. Pseudo file
// systems are not volumes; network and FUSE file systems are never asked (statvfs on a
// server that does not answer would hang the caller) and are not listed either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::platform {

/// One line of mountinfo, unescaped.
struct MountEntry {
    /// "major:minor" of the mounted device.
    std::string device_number;
    /// The directory of the file system that forms the root of this mount ("/" unless it
    /// is a bind mount of a subtree).
    std::string root;
    /// The directory the file system is mounted on.
    std::string mount_point;
    /// The file-system type, e.g. "ext4" or "nfs4".
    std::string fs_type;
    /// The mount source, e.g. "/dev/vda1" or "overlay".
    std::string source;
};

/// Parses a mountinfo text (proc(5)); octal escapes such as \040 are decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

/// True for file systems served over a network or by a user-space daemon (nfs, cifs,
/// smb3, fuse.sshfs, any fuse.* ...); fuseblk, which has a local block device, is not.
bool is_remote_file_system(std::string_view fs_type);

/// True for kernel pseudo and memory file systems (proc, sysfs, tmpfs, cgroup, ...).
bool is_pseudo_file_system(std::string_view fs_type);

/// The mounts that count as volumes: neither remote nor pseudo, mounting a file system
/// from its root, and the first mount of each device (bind mounts repeat it).
std::vector<MountEntry> select_volume_mounts(const std::vector<MountEntry>& mounts);

/// One mounted volume with its space.
struct Volume {
    /// A name for people: the file-system label when the system knows one, else the last
    /// part of the mount source ("vda1" for /dev/vda1).
    std::string name;
    /// The directory the volume is mounted on.
    std::string mount_point;
    /// Total capacity in bytes.
    std::uint64_t total_bytes = 0;
    /// Space available to an unprivileged user.
    std::uint64_t available_bytes = 0;
};

/// The volumes of this system, in mount order; a mount that statvfs cannot describe is left
/// out, and an unreadable mount table gives an empty list.
std::vector<Volume> read_volumes(const std::string& mountinfo = "/proc/self/mountinfo");

}  // namespace zelto::platform
