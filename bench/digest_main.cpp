// zelto_bench_digest: the SHA-256 (or MD5) of files through the daemon's own file-digest
// code, one after the other in one thread as the daemon reads them, each printed as
// "DIGEST  PATH" the way `sha256sum` prints it.
//
//   zelto_bench_digest [--md5] FILE...
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "file_digest.h"

int main(int argc, char** argv) {
    int first = 1;
    auto algorithm = zelto::utils::crypto::Algorithm::sha256;
    if (argc > 1 && std::string_view(argv[1]) == "--md5") {
        algorithm = zelto::utils::crypto::Algorithm::md5;
        first = 2;
    }
    if (first >= argc) {
        fmt::print(stderr, "usage: {} [--md5] FILE...\n", argc > 0 ? argv[0] : "zelto_bench_digest");
        return 2;
    }
    // The lines go out through standard output's buffer, as its peers write theirs: one
    // growing text for all the files would cost the program fresh pages and copies of its own.
    static char out_buffer[64 << 10];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    std::string path;
    int status = 0;
    for (int i = first; i < argc; ++i) {
        path.assign(argv[i]);
        // No size rule of the daemon's applies here: the bench digests files of any size.
        auto digest = zelto::bench::file_digest(path, std::numeric_limits<std::size_t>::max() / 2, algorithm);
        if (!digest) {
            fmt::print(stderr, "{}: {}\n", path, digest.error().message);
            status = 1;
            continue;
        }
        fmt::print(stdout, "{}  {}\n", *digest, path);
    }
    return status;
}
