// System facts: the disk and memory formats, the parsers of the kernel's tables, and the
// collector compared with df and free on this machine.
#include <sys/utsname.h>

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/command.h"
#include "platform/system_facts.h"
#include "platform/volumes.h"
#include "telemetry/system.h"

namespace zelto::telemetry::system {
namespace {

using nlohmann::json;

// One volume and the texts expected for it. The used byte count is not listed, as the test derives
// it from the total and the available bytes.
struct DiskCase {
    const char* label;
    std::uint64_t total;
    std::uint64_t available;
    const char* total_human;
    const char* used_human;
    const char* free_human;
    const char* percent;
};

class DiskObjects : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskObjects, BytesAndHumanTexts) {
    const auto& c = GetParam();
    const json disk = disk_object({"Macintosh HD", "/", c.total, c.available});
    // Both numbers are unsigned, so 1000 - 2000 would wrap to a huge value. The expected count is
    // held at 0 instead, as disk_object must do.
    const std::uint64_t used = c.total > c.available ? c.total - c.available : 0;
    EXPECT_EQ(disk, (json{{"device", "Macintosh HD"},
                          {"mount_point", "/"},
                          {"total_bytes", c.total},
                          {"free_bytes", c.available},
                          {"used_bytes", used},
                          {"total_human", c.total_human},
                          {"used_human", c.used_human},
                          {"free_human", c.free_human},
                          {"percent", c.percent}}));
    // The JSON library compares signed and unsigned numbers by value, so the equality above would
    // also pass for a signed number. The stored type needs its own check.
    EXPECT_TRUE(disk["total_bytes"].is_number_unsigned());
}

// A GB in these texts is 2^30 bytes: 500107862016 / 1073741824 gives 465.76. The percentage is
// used over total, so 3000 bytes with 1000 available give 2000 / 3000, or 66.7%. A total of 0 must
// give 0.0% rather than a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Volumes, DiskObjects,
    ::testing::Values(
        DiskCase{"HalfTerabyte", 500107862016, 100000000000, "465.76 GB", "372.63 GB", "93.13 GB", "80.0%"},
        DiskCase{"Empty", 0, 0, "0.00 GB", "0.00 GB", "0.00 GB", "0.0%"},
        DiskCase{"Full", 1073741824, 0, "1.00 GB", "1.00 GB", "0.00 GB", "100.0%"},
        DiskCase{"AvailableAboveTotalGivesNoUse", 1000, 2000, "0.00 GB", "0.00 GB", "0.00 GB", "0.0%"},
        DiskCase{"RoundsPercent", 3000, 1000, "0.00 GB", "0.00 GB", "0.00 GB", "66.7%"}),
    [](const auto& info) { return std::string(info.param.label); });

// 31 bytes is the longest text kept. A longer one, or one that is not valid UTF-8, becomes
// "Unknown" as a whole: it is neither cut nor repaired.
TEST(MachineText, FitsIntoThirtyTwoBytesAsUtf8) {
    EXPECT_EQ(machine_text("x86_64"), "x86_64");
    EXPECT_EQ(machine_text(std::string(31, 'a')), std::string(31, 'a'));
    EXPECT_EQ(machine_text(std::string(32, 'a')), "Unknown");
    EXPECT_EQ(machine_text("arm\xFF"), "Unknown");
}

// The counts passed in (500 and 600, 1 and 2) must not show, as the object reports 0 for them. An
// interface without a hardware address gets the all-zero one. No interfaces give an empty object,
// which does not equal a JSON null.
TEST(InterfacesObject, OneMemberPerInterfaceWithZeroCounts) {
    EXPECT_EQ(interfaces_object({}), json::object());
    EXPECT_EQ(interfaces_object({{"lo", 500, 600, std::nullopt},
                                 {"eth0", 1, 2, platform::MacAddress{0x52, 0x54, 0, 0x12, 0x34, 0x56}}}),
              (json{{"lo",
                     {{"mac_address", "00:00:00:00:00:00"},
                      {"received_bytes", 0},
                      {"transmitted_bytes", 0},
                      {"status", "up"}}},
                    {"eth0",
                     {{"mac_address", "52:54:00:12:34:56"},
                      {"received_bytes", 0},
                      {"transmitted_bytes", 0},
                      {"status", "up"}}}}));
}

// Used memory is MemTotal less MemAvailable, 16 GiB - 4 GiB = 12 GiB, while free is MemFree alone,
// 1 GiB. Used and free therefore need not add up to the total.
TEST(Meminfo, BytesFromKilobytes) {
    const auto facts = platform::parse_meminfo(
        "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    4194304 kB\n"
        "Buffers:           1024 kB\nHugePages_Total:       0\n");
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->total_bytes, 16ull << 30);  // eleven digits, not 16 << 20
    EXPECT_EQ(facts->used_bytes, 12ull << 30);
    EXPECT_EQ(facts->free_bytes, 1ull << 30);
    // The members named _kb carry the byte counts undivided.
    EXPECT_EQ(memory_object(*facts),
              (json{{"total_kb", 16ull << 30}, {"used_kb", 12ull << 30}, {"free_kb", 1ull << 30}}));

    // Without a MemAvailable line, used is the total less free, buffers and cached: 1000 - 100 -
    // 50 - 250 = 600 kB. Without MemTotal there is no result at all.
    const auto old_kernel = platform::parse_meminfo(
        "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
    ASSERT_TRUE(old_kernel.has_value());
    EXPECT_EQ(old_kernel->used_bytes, 600u * 1024);
    EXPECT_FALSE(platform::parse_meminfo("MemFree: 1 kB\n").has_value());
}

// The whole key must match: BUILD_ID=rolling does not stand in for a missing VERSION_ID. Double
// quotes, single quotes and no quotes around the value all give the same bare text.
TEST(OsRelease, VersionIdUnquoted) {
    EXPECT_EQ(platform::parse_os_release_version("NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
    EXPECT_EQ(platform::parse_os_release_version("VERSION_ID=22.04\n"), "22.04");
    EXPECT_EQ(platform::parse_os_release_version("VERSION_ID='3.19.1'\n"), "3.19.1");
    EXPECT_EQ(platform::parse_os_release_version("NAME=Arch\nBUILD_ID=rolling\n"), std::nullopt);
}

TEST(Mountinfo, VolumesExcludePseudoRemoteAndRepeatedMounts) {
    const auto mounts = platform::parse_mountinfo(
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "28 27 254:1 / /mnt/my\\040disk rw master:2 - xfs /dev/vdb1 rw\n"
        "29 27 254:0 /srv /srv rw - ext4 /dev/vda rw\n"
        "30 27 254:0 / /bind-again rw - ext4 /dev/vda rw\n"
        "31 27 0:40 / /net/share rw - nfs4 server:/export rw\n"
        "32 27 0:41 / /win rw - cifs //host/share rw\n"
        "33 27 0:42 / /ssh rw - fuse.sshfs user@host: rw\n"
        "34 27 0:43 / /dev/shm rw - tmpfs tmpfs rw\n"
        "35 27 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw\n"
        "36 27 0:44 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "37 1 0:45 / /container rw - overlay overlay rw,lowerdir=/a\n"
        "bad line\n");
    // Thirteen lines go in, and the malformed last one is dropped without spoiling the others. In
    // the third, \040 is the octal escape for a space.
    ASSERT_EQ(mounts.size(), 12u);
    EXPECT_EQ(mounts[2].mount_point, "/mnt/my disk");
    std::vector<std::string> selected;
    // /srv and /bind-again repeat device 254:0 of the root mount, so "/" alone stands for it. The
    // proc, tmpfs and cgroup2 mounts go as pseudo file systems, nfs4, cifs and fuse.sshfs as
    // remote ones. The overlay stays, although its device number starts with 0 like theirs.
    // ElementsAre fixes the order too.
    for (const auto& mount : platform::select_volume_mounts(mounts)) selected.push_back(mount.mount_point);
    EXPECT_THAT(selected, ::testing::ElementsAre("/", "/mnt/my disk", "/media/usb", "/container"));
    for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "fuse.rclone", "9p"}) {
        EXPECT_TRUE(platform::is_remote_file_system(remote)) << remote;
    }
    // A type that merely begins with "fuse" must not count as remote, or the USB volume above
    // would be lost.
    EXPECT_FALSE(platform::is_remote_file_system("fuseblk"));
    EXPECT_FALSE(platform::is_remote_file_system("ext4"));
}

// Runs a tool of this machine and returns its standard output.
std::string run(const std::string& path, const std::vector<std::string>& args) {
    const auto result = platform::run_command(path, args);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the caller goes on with an empty text.
    EXPECT_TRUE(result.ok()) << path;
    return result.ok() ? result->stdout_text : std::string();
}

// The bounds start at opposite extremes so that the first add sets both.
struct Range {
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    void add(std::uint64_t v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // The value lies between two readings taken around it, give or take the slack.
    bool holds(std::uint64_t v, std::uint64_t slack) const {
        // The slack is added to v because low - slack could wrap below zero. With readings of 100
        // and 200 and a slack of 50, the values 50 to 250 hold.
        return v + slack >= low && v <= high + slack;
    }
};

struct FreeFigures {
    std::uint64_t total = 0, used = 0, free = 0;
};

FreeFigures free_bytes() {
    std::istringstream lines(run("/usr/bin/free", {"-b"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        FreeFigures f;
        // The heading line fails here because its second word is not a number, and the swap line
        // because its label differs.
        if (fields >> label >> f.total >> f.used >> f.free && label == "Mem:") return f;
    }
    ADD_FAILURE() << "no Mem: line from free";
    return {};
}

// Size and available space of the root file system in bytes (-B1), after skipping the heading.
// Both are 0 if df gave no output.
std::pair<std::uint64_t, std::uint64_t> df_root() {
    std::istringstream lines(run("/usr/bin/df", {"-B1", "--output=size,avail", "/"}));
    std::string header;
    std::getline(lines, header);
    std::uint64_t size = 0, avail = 0;
    lines >> size >> avail;
    return {size, avail};
}

// Memory use and free space change while the test runs, so they are read before and after collect,
// and its figures must fall near that range. The order of these calls matters: a reading moved to
// the other side of collect would no longer bracket it.
TEST(SystemCollectorReal, MatchesUnameDfAndFree) {
    SystemCollector collector;
    Range used, free_memory, available;
    FreeFigures before = free_bytes();
    used.add(before.used);
    free_memory.add(before.free);
    const auto [df_total, df_avail_before] = df_root();
    available.add(df_avail_before);

    const json info = collector.collect();

    const FreeFigures after = free_bytes();
    used.add(after.used);
    free_memory.add(after.free);
    available.add(df_root().second);

    // The JSON object iterates in key order, so the expected names are alphabetical. A missing or
    // an additional member fails the match.
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("disks", "kernel", "machine", "memory", "network_info",
                                             "node_name", "release", "system"));

    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(info["system"], names.sysname);
    EXPECT_EQ(info["kernel"], names.release);
    EXPECT_EQ(info["node_name"], names.nodename);
    EXPECT_EQ(info["machine"], names.machine);
    EXPECT_EQ(info["release"], platform::read_os_product_version().value_or("Unknown"));

    constexpr std::uint64_t kSlack = 512ull << 20;  // other work on the machine moves these
    const json& memory = info["memory"];
    // The total does not follow the load as the other figures do, so it is compared without slack.
    EXPECT_EQ(memory["total_kb"].get<std::uint64_t>(), before.total);
    EXPECT_TRUE(used.holds(memory["used_kb"].get<std::uint64_t>(), kSlack)) << memory.dump();
    EXPECT_TRUE(free_memory.holds(memory["free_kb"].get<std::uint64_t>(), kSlack)) << memory.dump();

    const auto root = std::find_if(info["disks"].begin(), info["disks"].end(),
                                   [](const json& d) { return d["mount_point"] == "/"; });
    // ASSERT ends the test when no root volume was reported, before the end iterator would be
    // dereferenced below.
    ASSERT_NE(root, info["disks"].end()) << info["disks"].dump();
    EXPECT_EQ((*root)["total_bytes"].get<std::uint64_t>(), df_total);
    const auto free_bytes_value = (*root)["free_bytes"].get<std::uint64_t>();
    EXPECT_TRUE(available.holds(free_bytes_value, 1ull << 30)) << root->dump();
    // Used is computed from the free figure of the same collection, not from df's, so it must
    // match exactly.
    EXPECT_EQ((*root)["used_bytes"].get<std::uint64_t>(), df_total - free_bytes_value);
    EXPECT_EQ((*root)["total_human"], format_gigabytes(df_total));
    for (const auto& disk : info["disks"]) {
        EXPECT_NE(disk["mount_point"], "/proc");
        EXPECT_NE(disk["mount_point"], "/dev/shm");
    }

    const json& lo = info["network_info"]["interfaces"]["lo"];
    EXPECT_EQ(lo, (json{{"mac_address", "00:00:00:00:00:00"},
                        {"received_bytes", 0},
                        {"transmitted_bytes", 0},
                        {"status", "up"}}));
    // dump throws on a string that is not valid UTF-8, so this shows that the texts gathered from
    // the machine can be serialised.
    EXPECT_NO_THROW((void)info.dump());
}

}  // namespace
}  // namespace zelto::telemetry::system
