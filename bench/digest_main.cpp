// zelto_bench_digest: the SHA-256 of one file through the daemon's own file-digest code,
// printed as "DIGEST  PATH" the way `sha256sum` prints it.
//
//   zelto_bench_digest FILE
#include <cstddef>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "file_digest.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: {} FILE\n", argc > 0 ? argv[0] : "zelto_bench_digest");
        return 2;
    }
    // No size rule of the daemon's applies here: the bench digests files of any size.
    auto digest = zelto::bench::file_sha256(argv[1], std::numeric_limits<std::size_t>::max() / 2);
    if (!digest) {
        fmt::print(stderr, "{}: {}\n", argv[1], digest.error().message);
        return 1;
    }
    fmt::print("{}  {}\n", *digest, argv[1]);
    return 0;
}
