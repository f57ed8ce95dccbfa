// zelto_bench_scan: one antivirus pass over a tree, without the scanner's pauses, as one
// process, so that it is timed the way its peers are (whole process, from outside).
//
//   zelto_bench_scan [--daemon-pauses] [--own-files DIR] TREE SIGNATURE_DIR
//                                                  the scanner's own pass: walk, SHA-256,
//                                                  hash list, heuristic on large files, the
//                                                  daemon's own files passed over; with
//                                                  --daemon-pauses, the daemon's own pauses
//                                                  (50 ms for each entry)
//   zelto_bench_scan --digests-only TREE           the same walk and digest code, no
//                                                  hash list and no heuristic
//
// SIGNATURE_DIR holds signatures.json. The scanner is made as the daemon makes it, with the
// set of the daemon's own files and a hash list cache (so that the set kept beside the list
// is mapped, or built and kept when there is none); with --own-files, every regular file directly in DIR is
// opened for writing and recorded in it, as the daemon's writers record the files they
// write (its logs, alert logs, inventory, trace, token), and the pass passes over them. Prints the number of files digested (digests only)
// or the number of detections (the scanner's pass) on standard output.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "av/scanner.h"
#include "av/walk.h"
#include "config/config.h"
#include "file_digest.h"
#include "hash_list/signature_hashes.h"
#include "platform/own_files.h"
#include "runtime/runtime.h"

namespace {

using zelto::av::scanner::FolderWalk;
using zelto::av::scanner::Scanner;
using zelto::av::scanner::ScannerTiming;
using zelto::av::scanner::WalkEntry;

class CountingSink final : public zelto::av::scanner::DetectionSink {
public:
    boost::asio::awaitable<void> submit(zelto::events::DetectionMap) override {
        ++count;
        co_return;
    }
    std::atomic<std::size_t> count{0};
};

int digests_only(const std::string& tree) {
    FolderWalk walk(tree);
    std::size_t files = 0;
    while (auto entry = walk.next()) {
        if (entry->kind != WalkEntry::Kind::other) continue;
        if (zelto::bench::file_sha256(entry->path, zelto::av::scanner::kMaxFileBytes)) ++files;
    }
    fmt::print("{}\n", files);
    return 0;
}

/// Records every regular file directly in `folder` in `own_files`, each through a descriptor
/// opened for writing; the number recorded.
std::size_t record_own_files(const std::string& folder, zelto::platform::OwnFiles& own_files) {
    std::size_t recorded = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_type != DT_REG) continue;
        const std::string path = folder + "/" + entry->d_name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) continue;
        if (own_files.add(fd)) ++recorded;
        ::close(fd);
    }
    ::closedir(dir);
    return recorded;
}

int scanner_pass(const std::string& tree, const std::string& signature_dir, const std::string& own_folder,
                 bool daemon_pauses) {
    auto runtime = zelto::runtime::Runtime::build(zelto::runtime::worker_count_from_env());
    if (!runtime) {
        fmt::print(stderr, "cannot build the runtime: {}\n", runtime.error().message);
        return 1;
    }
    zelto::config::Config config;
    config.av.enabled = true;
    config.av.heuristic_enabled = true;
    config.av.signature_path = signature_dir;
    const auto no_pause = std::chrono::steady_clock::duration::zero();
    auto sink = std::make_shared<CountingSink>();
    auto own_files = std::make_shared<zelto::platform::OwnFiles>();
    if (!own_folder.empty() && record_own_files(own_folder, *own_files) == 0) {
        fmt::print(stderr, "no file of {} could be recorded as the daemon's own\n", own_folder);
        return 1;
    }
    auto hash_lists = std::make_shared<zelto::hash_list::HashListCache>();
    hash_lists->set_own_files(own_files);
    const ScannerTiming timing = daemon_pauses ? ScannerTiming{} : ScannerTiming{no_pause, no_pause, no_pause};
    {
        Scanner scanner(config, sink, timing, own_files, hash_lists);
        (*runtime)->block_on(scanner.load_signatures());
        (*runtime)->block_on(scanner.scan_path(tree));
    }
    (*runtime)->shutdown();
    fmt::print("{}\n", sink->count.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--digests-only") return digests_only(argv[2]);
    bool daemon_pauses = false;
    if (argc > 1 && std::string_view(argv[1]) == "--daemon-pauses") {
        daemon_pauses = true;
        --argc;
        ++argv;
    }
    if (argc == 5 && std::string_view(argv[1]) == "--own-files") {
        return scanner_pass(argv[3], argv[4], argv[2], daemon_pauses);
    }
    if (argc != 3) {
        fmt::print(stderr, "usage: zelto_bench_scan [--daemon-pauses] [--own-files DIR] TREE SIGNATURE_DIR | "
                           "zelto_bench_scan --digests-only TREE\n");
        return 2;
    }
    return scanner_pass(argv[1], argv[2], {}, daemon_pauses);
}
