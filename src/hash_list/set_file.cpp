/*
 * Keeps a digest set as a file made of a one-page header followed by the raw index and digest
 * sections, and maps such a file back as a set of views. Writing and opening share two steps:
 * layout_of derives every section's offset from the two digest counts, and map_set builds the
 * views from that layout. The writer checksums the sections, writes them to a pending file, maps
 * that file and then commits it. The opener goes from cheap checks to costly ones: file type,
 * header, source list, sizes, checksum, and the mapping last. The mapping is shared with the
 * returned set and is unmapped when its last holder goes.
 */
#include "hash_list/set_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "hash_list/pending_file.h"
#include "utils/crypto.h"
#include "utils/file_descriptor.h"

namespace zelto::hash_list {

namespace {

constexpr std::array<char, 8> kMagic = {'Z', 'E', 'L', 'T', 'O', 'S', 'E', 'T'};
// Raise this whenever the header, the section order or the meaning of a section changes:
// open_set_file refuses any other number, and read_hash_list then parses the list again.
constexpr std::uint32_t kVersion = 1;
// The header takes the first page, so that the index after it is aligned.
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kIndexBytes = SortedDigests<32>::kIndexEntries * sizeof(std::uint32_t);

// Copied to and from the file as raw bytes, so the order and width of the fields are the file
// format itself, in the machine's own byte order.
struct Header {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t header_bytes;
    std::uint64_t file_bytes;
    std::uint64_t sha256_count;
    std::uint64_t md5_count;
    // The list it was made from, and when the list's read began.
    std::uint64_t list_device;
    std::uint64_t list_inode;
    std::int64_t list_size;
    std::int64_t list_modified_ns;
    std::int64_t list_changed_ns;
    std::int64_t read_started_ns;
    // SHA-256 (hexadecimal) of everything after the header.
    std::array<char, 64> checksum;
};
static_assert(sizeof(Header) <= kHeaderBytes);

// One number per time stamp, so that times compare and subtract directly: 5 s and 20 ns give
// 5'000'000'020.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so a relative list name still leads
// to a usable path.
std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The sections after the header, in file order: the indexes (when a side has one), then
// the SHA-256 and the MD5 digests.
struct Layout {
    bool sha256_index = false;
    bool md5_index = false;
    // The offsets are filled in even for an absent index, where they equal the start of the next
    // section, so the two flags decide whether an index may be read.
    std::uint64_t sha256_index_at = 0;
    std::uint64_t md5_index_at = 0;
    std::uint64_t sha256_at = 0;
    std::uint64_t md5_at = 0;
    std::uint64_t end = 0;
};

// The layout of a set with these counts; none when the counts cannot fit any file.
std::optional<Layout> layout_of(std::uint64_t sha256_count, std::uint64_t md5_count) {
    // With both counts at this limit the digests take 2^45 + 2^44 bytes, so the sums below cannot
    // wrap around 64 bits and make a damaged count look like a small file.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;  // far beyond any list the cap admits
    if (sha256_count > kLimit || md5_count > kLimit) return std::nullopt;
    Layout layout;
    // Whether an index exists is not recorded in the file but follows from the count. The set
    // being written must therefore carry an index from exactly this threshold on, and changing the
    // threshold changes the layout of files already written.
    layout.sha256_index = sha256_count >= SortedDigests<32>::kIndexFrom;
    layout.md5_index = md5_count >= SortedDigests<16>::kIndexFrom;
    // For example, 10 SHA-256 and 4 MD5 digests, if both counts are below their index thresholds,
    // put the SHA-256 digests at 4096, the MD5 digests at 4096 + 320 = 4416 and the end at 4416 +
    // 64 = 4480.
    std::uint64_t at = kHeaderBytes;
    layout.sha256_index_at = at;
    if (layout.sha256_index) at += kIndexBytes;
    layout.md5_index_at = at;
    if (layout.md5_index) at += kIndexBytes;
    layout.sha256_at = at;
    at += sha256_count * 32;
    layout.md5_at = at;
    at += md5_count * 16;
    layout.end = at;
    return layout;
}

bool same_list(const Header& header, const struct stat& list) {
    // The change time counts too, because a program can set a file's modification time back at
    // will, while the system updates the change time itself.
    return header.list_device == static_cast<std::uint64_t>(list.st_dev) &&
           header.list_inode == static_cast<std::uint64_t>(list.st_ino) && header.list_size == list.st_size &&
           header.list_modified_ns == nanoseconds(list.st_mtim) && header.list_changed_ns == nanoseconds(list.st_ctim);
}

// The pieces of the file after the header, in order.
std::vector<std::string_view> sections_of(const DigestSet& set) {
    // The pieces point into the memory of `set`, which must outlive them. Their order and sizes
    // must match layout_of, since a reader finds each section by its computed offset alone.
    std::vector<std::string_view> pieces;
    auto bytes = [](const void* data, std::size_t size) {
        return std::string_view(static_cast<const char*>(data), size);
    };
    if (set.sha256().index()) pieces.push_back(bytes(set.sha256().index(), kIndexBytes));
    if (set.md5().index()) pieces.push_back(bytes(set.md5().index(), kIndexBytes));
    if (set.sha256().size() > 0) pieces.push_back(bytes(set.sha256().data(), set.sha256().size() * 32));
    if (set.md5().size() > 0) pieces.push_back(bytes(set.md5().data(), set.md5().size() * 16));
    return pieces;
}

// Unmaps a mapping when the last set that views it goes.
struct Mapping {
    void* address = nullptr;
    std::size_t bytes = 0;
    Mapping(void* a, std::size_t b) : address(a), bytes(b) {}
    // A copy would unmap the same range a second time, so holders share one object through a
    // shared_ptr instead.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address, bytes); }
};

// The set viewing the file open on `fd`, whose header is `header` and whose size has been
// checked against its layout.
Result<DigestSet> map_set(int fd, const Header& header, const Layout& layout) {
    // The length includes the header page, so it is not zero even for an empty set, which mmap
    // would reject. The mapping stays valid after the caller closes `fd`.
    void* address = ::mmap(nullptr, layout.end, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) return make_error(std::strerror(errno));
    // Owned from here on, so the error return below unmaps it as well.
    auto mapping = std::make_shared<const Mapping>(address, layout.end);
    // Lookups land anywhere: reading ahead around them only fills memory.
    (void)::madvise(address, layout.end, MADV_RANDOM);
    const auto* base = static_cast<const unsigned char*>(address);
    const auto* sha256_index =
        layout.sha256_index ? reinterpret_cast<const std::uint32_t*>(base + layout.sha256_index_at) : nullptr;
    const auto* md5_index =
        layout.md5_index ? reinterpret_cast<const std::uint32_t*>(base + layout.md5_index_at) : nullptr;
    auto sha256 = SortedDigests<32>::view(reinterpret_cast<const SortedDigests<32>::Digest*>(base + layout.sha256_at),
                                          header.sha256_count, sha256_index);
    auto md5 = SortedDigests<16>::view(reinterpret_cast<const SortedDigests<16>::Digest*>(base + layout.md5_at),
                                       header.md5_count, md5_index);
    if (!sha256 || !md5) return make_error("the index does not fit the digests");
    return DigestSet::of_views(std::move(*sha256), std::move(*md5), mapping, address, layout.end);
}

}  // namespace

std::string set_file_path(const std::string& list_path) { return directory_of(list_path) + "/signatures.set"; }

std::int64_t wall_clock_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

Result<DigestSet> write_set_file(const std::string& path, const DigestSet& set, const ListSource& source,
                                 platform::OwnFiles* own_files) {
    const auto layout = layout_of(set.sha256().size(), set.md5().size());
    if (!layout) return make_error("set too large");
    Header header{};
    header.magic = kMagic;
    header.version = kVersion;
    header.header_bytes = kHeaderBytes;
    header.file_bytes = layout->end;
    header.sha256_count = set.sha256().size();
    header.md5_count = set.md5().size();
    header.list_device = static_cast<std::uint64_t>(source.list.st_dev);
    header.list_inode = static_cast<std::uint64_t>(source.list.st_ino);
    header.list_size = source.list.st_size;
    header.list_modified_ns = nanoseconds(source.list.st_mtim);
    header.list_changed_ns = nanoseconds(source.list.st_ctim);
    header.read_started_ns = source.read_started_ns;
    // The same pieces feed the checksum and the file, so the two cannot differ in content or
    // order.
    const auto sections = sections_of(set);
    utils::crypto::StreamingDigest checksum(utils::crypto::Algorithm::sha256);
    for (const auto piece : sections) checksum.update(piece);
    const std::string hex = checksum.finish_hex();
    // The 64 hexadecimal digits fill the array exactly, leaving no terminating zero; readers must
    // pass the length along.
    std::memcpy(header.checksum.data(), hex.data(), header.checksum.size());

    auto pending = PendingFile::create(path, own_files);
    if (!pending) return pending.error();
    // The struct is padded with zeros to the full page, because the first section is expected at
    // kHeaderBytes and not at sizeof(Header).
    std::string head(kHeaderBytes, '\0');
    std::memcpy(head.data(), &header, sizeof(header));
    if (auto written = pending->write(head); !written) return written.error();
    for (const auto piece : sections) {
        if (auto written = pending->write(piece); !written) return written.error();
    }
    // Mapped through the descriptor that wrote it: the set is the content written, whatever
    // takes the name later.
    const int fd = ::open(pending->temp_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    const utils::FileDescriptor reader(fd);
    // Mapping comes before the commit, so a failure here leaves any earlier set file in place and
    // the pending one is removed. The later rename changes the name, not the mapped file.
    auto mapped = map_set(reader.get(), header, *layout);
    if (!mapped) return mapped.error();
    if (auto committed = pending->commit(); !committed) return committed.error();
    return mapped;
}

std::optional<DigestSet> open_set_file(const std::string& path, const struct stat& list, platform::OwnFiles* own_files,
                                       std::string* why) {
    auto refuse = [why](std::string_view reason) -> std::optional<DigestSet> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer before the file
    // type could be checked.
    const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return refuse(std::strerror(errno));
    const utils::FileDescriptor fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refuse("not a regular file");
    // This asks just for room for the header page; the full size can be judged once the counts
    // have been read.
    if (static_cast<std::uint64_t>(info.st_size) < kHeaderBytes) return refuse("truncated");
    Header header{};
    if (::pread(fd.get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return refuse("truncated");
    if (header.magic != kMagic || header.version != kVersion || header.header_bytes != kHeaderBytes) {
        return refuse("not a set file of this version");
    }
    if (!same_list(header, list)) return refuse("made from another list");
    // The boundary itself passes: for a read begun at 10 s, a list changed at 8 s is accepted and
    // one changed at 8.5 s is refused.
    if (header.list_changed_ns > header.read_started_ns - kSettledNanoseconds) {
        return refuse("made from a list that had just changed");
    }
    const auto layout = layout_of(header.sha256_count, header.md5_count);
    // The size computed from the counts, the size recorded and the actual size must all agree. A
    // mapping longer than the file would raise SIGBUS when a lookup touched a page past its end.
    if (!layout || layout->end != header.file_bytes || static_cast<std::uint64_t>(info.st_size) != layout->end) {
        return refuse("truncated");
    }
    // The checksum is read through plain reads: checking it costs no resident memory.
    utils::crypto::StreamingDigest checksum(utils::crypto::Algorithm::sha256);
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = kHeaderBytes; at < layout->end;) {
        // The last piece is cut to what remains: a file ending at 4480 is read with one request
        // for 384 bytes at 4096.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), layout->end - at));
        const ssize_t n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file has become shorter since its size was taken. A short read is no
        // error, as the loop goes on from the bytes received.
        if (n <= 0) return refuse("truncated");
        checksum.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    if (checksum.finish_hex() != std::string_view(header.checksum.data(), header.checksum.size())) {
        return refuse("checksum mismatch");
    }
    // Uses the descriptor the checks ran on, so a file renamed to this path meanwhile is not the
    // one mapped.
    auto mapped = map_set(fd.get(), header, *layout);
    if (!mapped) return refuse(mapped.error().message);
    // Comes after the last refusal, so a rejected file is not recorded as the daemon's own.
    if (own_files) own_files->add(fd.get());
    return std::move(*mapped);
}

}  // namespace zelto::hash_list
