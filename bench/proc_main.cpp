// zelto_bench_proc: the process table as the detection cycle takes it (a collector made for
// the cycle, then its records), printed one process a line as `ps -eo pid,ppid,comm,args`
// would, so that both do the same work from start to end.
//
//   zelto_bench_proc [CYCLES]     CYCLES collections (default 1); the last one is printed
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "telemetry/process.h"

namespace {

std::string_view field(const zelto::events::ProcessRecord& record, const std::string& key) {
    const auto found = record.find(key);
    return found == record.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 1;
    if (argc == 2) {
        const std::string_view text(argv[1]);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cycles);
        if (error != std::errc() || end != text.data() + text.size() || cycles < 1) cycles = 0;
    }
    if (argc > 2 || cycles < 1) {
        fmt::print(stderr, "usage: {} [CYCLES]\n", argc > 0 ? argv[0] : "zelto_bench_proc");
        return 2;
    }
    std::vector<zelto::events::ProcessRecord> records;
    for (int i = 0; i < cycles; ++i) {
        zelto::telemetry::process::ProcessCollector collector;
        records = collector.collect();
    }
    std::string out;
    for (const auto& record : records) {
        out += fmt::format("{} {} {}\n", field(record, "pid"), field(record, "name"), field(record, "command_line"));
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
