/*
 * Collects the kernel's names, the product version and the memory figures. The last two are split
 * into a reader, which fetches a small file, and a parser, which works on text alone and so can be
 * run on any sample. Nothing is kept between calls, and a fact that cannot be had comes back as
 * none.
 */
#include "platform/system_facts.h"

#include <sys/utsname.h>

#include <charconv>
#include <map>

#include "platform/proc_read.h"

namespace zelto::platform {

namespace {

// A trailing carriage return goes too, so lines ending in CR LF parse like others. The result is a
// view into the caller's text and lives no longer than it.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// os-release values follow shell quoting: "..." or '...' or bare, with \ escapes.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        // Shell single quotes give the backslash no meaning, so the text between them is returned
        // as it stands.
        if (quote == '\'') return std::string(value);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Drops the backslash and takes the next character literally; a backslash at the very end
        // has nothing to escape and stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

}  // namespace

std::optional<KernelNames> read_kernel_names() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return KernelNames{names.sysname, names.nodename, names.release, names.machine};
}

std::optional<std::string> parse_os_release_version(std::string_view text) {
    std::optional<std::string> version;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = trim_blanks(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        constexpr std::string_view key = "VERSION_ID=";
        // The key must open the line, so a commented-out entry does not match. A later assignment
        // replaces an earlier one, as it would in a shell.
        if (line.substr(0, key.size()) == key) version = unquote(line.substr(key.size()));
    }
    return version;
}

std::optional<std::string> read_os_product_version() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto content = detail::read_small_file(path, 64 * 1024);
        // The first file that can be read decides, even if it has no VERSION_ID; the second is
        // then not tried.
        if (content.text) return parse_os_release_version(*content.text);
    }
    return std::nullopt;
}

std::optional<MemoryFacts> parse_meminfo(std::string_view text) {
    // "MemTotal:       24682080 kB"
    std::map<std::string, std::uint64_t, std::less<>> values;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view rest = trim_blanks(line.substr(colon + 1));
        std::uint64_t multiplier = 1;
        if (rest.size() > 3 && rest.substr(rest.size() - 3) == " kB") {
            rest = trim_blanks(rest.substr(0, rest.size() - 3));
            // The kernel's kB means 1024 bytes, so 24682080 kB becomes 25274449920 bytes. Values
            // without the unit are kept as plain numbers.
            multiplier = 1024;
        }
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc{} || end != rest.data() + rest.size()) continue;
        // emplace leaves an existing key alone, so the first of two equal names counts.
        values.emplace(std::string(line.substr(0, colon)), value * multiplier);
    }
    const auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    const auto total = get("MemTotal");
    const auto free = get("MemFree");
    if (!total || !free) return std::nullopt;

    std::uint64_t available = 0;
    if (const auto reported = get("MemAvailable")) {
        available = *reported;
    } else {
        available = *free + get("Buffers").value_or(0) + get("Cached").value_or(0) +
                    get("SReclaimable").value_or(0);
    }
    MemoryFacts facts;
    facts.total_bytes = *total;
    // Both figures are unsigned, so an available amount above the total would wrap to a huge
    // number; it gives 0 instead.
    facts.used_bytes = *total > available ? *total - available : 0;
    facts.free_bytes = *free;
    return facts;
}

std::optional<MemoryFacts> read_memory(const std::string& meminfo) {
    const auto content = detail::read_small_file(meminfo, 1024 * 1024);
    if (!content.text) return std::nullopt;
    return parse_meminfo(*content.text);
}

}  // namespace zelto::platform
