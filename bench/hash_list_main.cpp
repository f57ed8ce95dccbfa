// zelto_bench_hash_list: loads hash lists as the daemon's readers do (through a shared
// cache, so that the set file beside each list is used or built), as one process, so that
// its CPU time and peak resident size are measured from outside.
//
//   zelto_bench_hash_list LIST               one load of LIST
//   zelto_bench_hash_list LIST NEXT          a load of LIST, lookups that bring every page of
//                                            its set into memory (as a long antivirus pass
//                                            does), then NEXT in its place, as a replacement
//
// Prints "DIGESTS SET_BYTES MAPPED" of the last set loaded (SET_BYTES: the digests' own size,
// the larger of the two sets for a replacement; MAPPED: 1 when mapped from the set file).
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "hash_list/signature_hashes.h"

namespace {

using zelto::hash_list::HashListCache;
using zelto::hash_list::SignatureHashes;

std::size_t bytes_of(const SignatureHashes& set) { return set.sha256().size() * 32 + set.md5().size() * 16; }

// Looks up enough random digests that nearly every page of the set is touched.
std::size_t touch(const SignatureHashes& set) {
    std::mt19937_64 random(7);
    const std::size_t lookups = set.size() / 4 + 1000;
    std::size_t found = 0;
    std::string text(64, '0');
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < lookups; ++i) {
        for (std::size_t j = 0; j < 64; j += 16) {
            std::uint64_t bits = random();
            for (std::size_t k = 0; k < 16; ++k, bits >>= 4) text[j + k] = kHex[bits & 15];
        }
        found += set.contains(text) ? 1 : 0;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s LIST [NEXT]\n", argc > 0 ? argv[0] : "zelto_bench_hash_list");
        return 2;
    }
    HashListCache cache;
    auto first = zelto::hash_list::load_signature_hashes(argv[1], {}, &cache);
    if (!first) {
        std::fprintf(stderr, "%s did not load\n", argv[1]);
        return 1;
    }
    std::size_t largest = bytes_of(*first);
    if (argc == 3) {
        (void)touch(*first);
        auto next = zelto::hash_list::load_signature_hashes(argv[2], {}, &cache);
        if (!next) {
            std::fprintf(stderr, "%s did not load\n", argv[2]);
            return 1;
        }
        largest = std::max(largest, bytes_of(*next));
        first = std::move(next);
    }
    fmt::print("{} {} {}\n", first->size(), largest, first->is_mapped() ? 1 : 0);
    return 0;
}
