// The antivirus scanner's walk (directory listing, reading, SHA-256, heuristic) over a
// generated tree, without its pauses. ZELTO_BENCH_TREE names the tree to use; when that
// directory is missing or empty the tree is generated there (and kept), otherwise a
// temporary tree is generated and removed at exit.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "av/scanner.h"
#include "detection/heuristic.h"
#include "platform/own_files.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using zelto::av::scanner::Scanner;
using zelto::av::scanner::ScannerTiming;

// Drops each detection and completes at once, so the measured time holds no cost of storing or
// sending results.
class NullSink final : public zelto::av::scanner::DetectionSink {
public:
    boost::asio::awaitable<void> submit(zelto::events::DetectionMap) override { co_return; }
};

// What the tree holds; the benchmark turns these totals into its bytes and files per second.
struct TreeStats {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// Appends whole words until `size` is reached, which can overshoot by up to six bytes ("config="
// has seven letters), so the final resize cuts the last word to the exact length.
std::string text_like(std::mt19937_64& engine, std::size_t size) {
    static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "config=", "value ", "42 ", "path/"};
    std::string out;
    out.reserve(size);
    while (out.size() < size) out += kWords[engine() % 8];
    out.resize(size);
    return out;
}

// Fills the string eight bytes at a time. A tail shorter than eight bytes stays zero, but the
// sizes used here (4096, 65536 and 1 MiB) are all multiples of eight.
std::string random_bytes(std::mt19937_64& engine, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = engine();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

/// 10 x 10 directories of 20 files (2,000 files, about 125 MB): mostly small text files,
/// some medium ones and a few of 1 MiB; one in ten is random bytes. Three levels deep, so
/// the scanner's depth limit leaves every file in.
TreeStats generate_tree(const fs::path& root) {
    // The fixed seed makes every generated tree identical, so runs can be compared. Adding,
    // removing or reordering a draw from the engine changes all files after it.
    std::mt19937_64 engine(2024);
    TreeStats stats;
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            const fs::path dir = root / ("dir" + std::to_string(a)) / ("sub" + std::to_string(b));
            fs::create_directories(dir);
            for (int f = 0; f < 20; ++f) {
                const int pick = static_cast<int>(engine() % 100);
                // Picks 0 to 79 give 4 KiB, 80 to 94 give 64 KiB and 95 to 99 give 1 MiB. The
                // expected mean is 65,536 bytes, which over 2,000 files makes the 125 MB.
                const std::size_t size = pick < 80 ? 4096 : pick < 95 ? 65536 : 1u << 20;
                const std::string content = engine() % 10 == 0 ? random_bytes(engine, size) : text_like(engine, size);
                std::ofstream(dir / ("file" + std::to_string(f) + ".dat"), std::ios::binary) << content;
                ++stats.files;
                stats.bytes += size;
            }
        }
    }
    return stats;
}

// Counts a tree that was already there, so that the rates rest on its real content and not on the
// generator's figures.
TreeStats measure_tree(const fs::path& root) {
    TreeStats stats;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            ++stats.files;
            stats.bytes += entry.file_size();
        }
    }
    return stats;
}

// `owned` is set only for the temporary tree; a tree named by the environment is left in place for
// later runs.
struct BenchTree {
    fs::path root;
    TreeStats stats;
    bool owned = false;

    BenchTree() {
        if (const char* given = std::getenv("ZELTO_BENCH_TREE"); given && *given) {
            root = given;
            // The existence test must come first, because is_empty() throws for a missing path.
            if (!fs::exists(root) || fs::is_empty(root)) {
                fs::create_directories(root);
                stats = generate_tree(root);
            } else {
                stats = measure_tree(root);
            }
        } else {
            // mkdtemp() replaces the X characters in place, so the pattern has to be a writable
            // array.
            char pattern[] = "/tmp/zelto-bench-tree-XXXXXX";
            root = ::mkdtemp(pattern);
            owned = true;
            stats = generate_tree(root);
        }
    }
    ~BenchTree() {
        if (owned) fs::remove_all(root);
    }
};

// Built on first use, so a run filtered to the other benchmarks makes no tree. The static's
// destructor removes a temporary tree at exit.
BenchTree& bench_tree() {
    static BenchTree tree;
    return tree;
}

zelto::runtime::Runtime& bench_runtime() {
    static std::unique_ptr<zelto::runtime::Runtime> rt = [] {
        auto built = zelto::runtime::Runtime::build(2);
        if (!built) std::abort();
        return std::move(*built);
    }();
    return *rt;
}

void BM_ScannerWalk(benchmark::State& state) {
    BenchTree& tree = bench_tree();
    ScannerTiming no_pauses{std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::duration::zero(),
                            std::chrono::steady_clock::duration::zero()};
    // Made as the daemon makes it: every file read is checked against the daemon's own files.
    Scanner scanner(zelto::config::Config{}, std::make_shared<NullSink>(), no_pauses,
                    std::make_shared<zelto::platform::OwnFiles>());
    // Each iteration is one full pass with the same scanner; building the tree and the scanner
    // stays outside the timed loop.
    for (auto _ : state) bench_runtime().block_on(scanner.scan_path(tree.root.string()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.stats.bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree.stats.files));
    state.counters["files"] = static_cast<double>(tree.stats.files);
}
// Real time is used because the main thread waits in block_on(), so its own CPU time would not
// tell how long the pass took.
BENCHMARK(BM_ScannerWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Heuristic(benchmark::State& state) {
    std::mt19937_64 engine(7);
    // The text is made once, before timing starts, and each iteration analyses the same bytes.
    const std::string content = text_like(engine, static_cast<std::size_t>(state.range(0)));
    zelto::detection::heuristic::HeuristicDetector heuristic;
    for (auto _ : state) benchmark::DoNotOptimize(heuristic.analyze_file("/home/u/notes/file.dat", content));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Heuristic)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Uses the same seed as the heuristic benchmark, so at 64 MiB both work on identical text and
// their times can be compared directly.
void BM_ByteEntropy(benchmark::State& state) {
    std::mt19937_64 engine(7);
    const std::string content = text_like(engine, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zelto::detection::heuristic::byte_entropy(content));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ByteEntropy)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
