// The downloaded hash list along the daemon's own streaming path: the answer is fed in
// pieces to the decompressor (with a cap), whose content goes piece by piece to the hash list
// reader, as a download does; the raw answer is also read as a stored hash list file, as a
// reload and the antivirus scanner read it. Whatever the reader makes of a text is checked
// against the JSON library's own reader over the same text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hash_list/digest_set.h"
#include "hash_list/gunzip.h"
#include "hash_list/hash_list_parser.h"
#include "hash_list/signature_hashes.h"

namespace {

using zelto::hash_list::DigestSet;
using zelto::hash_list::DigestSetBuilder;
using zelto::hash_list::HashListParser;
using json = nlohmann::json;

/// The hash list file of this run: a plain file in a private directory, as the daemon
/// keeps it.
const std::string& list_path() {
    static const std::string path = [] {
        // In memory where the system offers it: the file is rewritten for every input.
        char in_memory[] = "/dev/shm/zelto-fuzz-hashes-XXXXXX";
        char on_disk[] = "/tmp/zelto-fuzz-hashes-XXXXXX";
        const char* directory = ::mkdtemp(in_memory);
        if (directory == nullptr) directory = ::mkdtemp(on_disk);
        if (directory == nullptr) std::abort();
        return std::string(directory) + "/signatures.json";
    }();
    return path;
}

/// Removes the file and its directory when the run ends.
void remove_list_file() {
    const std::string& path = list_path();
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

/// The reference: the JSON library's reader with the hash list's rules (elements of a
/// top-level array that are objects; their last "sha256" member, when it is a string).
class Reference : public nlohmann::json_sax<json> {
public:
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (depth_ == 0) return false;
        if (depth_ == 2 && digest_member_) digest_ = value;
        return true;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool key(string_t& name) override {
        if (depth_ == 2) digest_member_ = name == "sha256";
        return true;
    }
    bool end_object() override {
        if (--depth_ == 1) {
            if (digest_) digests_.add(*digest_);
            digest_.reset();
        }
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        out_of_range_ = error.id == 406;  // a number beyond a double, which the reader does not judge
        return false;
    }

    bool out_of_range() const { return out_of_range_; }
    DigestSet digests() { return digests_.build(); }

private:
    bool scalar() {
        if (depth_ == 0) return false;
        if (depth_ == 2 && digest_member_) digest_.reset();
        return true;
    }
    bool open(bool array) {
        if (depth_ == 0 && !array) return false;
        if (depth_ == 1) digest_member_ = false;
        if (depth_ == 2 && digest_member_) digest_.reset();
        if (depth_ == 1) digest_.reset();
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool digest_member_ = false;
    bool out_of_range_ = false;
    std::optional<std::string> digest_;
    DigestSetBuilder digests_;
};

/// Checks what the reader made of `text` against the reference.
void compare_with_reference(std::string_view text, const std::optional<DigestSet>& read) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {  // the library takes a byte-order mark; a list may not
        if (read) __builtin_trap();
        return;
    }
    if (text.find('\0') != std::string_view::npos) {
        // The library takes a NUL byte for the end of the text; JSON has no place for one.
        if (read) __builtin_trap();
        return;
    }
    Reference reference;
    const bool parsed = json::sax_parse(text, &reference);
    if (!parsed && reference.out_of_range()) return;
    if (parsed != read.has_value()) __builtin_trap();
    if (parsed && !(reference.digests() == *read)) __builtin_trap();
}

/// Reads `content` as the stored hash list file.
void load_as_file(std::string_view content) {
    const int fd = ::open(list_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!rest.empty()) return;
    const auto read = zelto::hash_list::read_hash_list(list_path());
    if (read.error && read.hashes) __builtin_trap();
    if (!read.error) compare_with_reference(content, read.hashes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)list_path();  // made first, so that it is still there when the exit handler runs
    std::atexit(remove_list_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces the answer arrives in.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    // A small cap keeps each run quick and reaches the cap's own path often.
    constexpr std::size_t kCap = 1u << 20;
    HashListParser parser;
    std::string content;  // kept only to check the reader against the reference
    zelto::hash_list::GunzipStream gunzip(kCap, [&parser, &content](std::string_view text) {
        parser.feed(text);
        content.append(text);
        return zelto::ok_result();
    });
    bool failed = false;
    for (std::string_view rest = stream; !rest.empty() && !failed;) {
        const std::size_t n = std::min(piece, rest.size());
        auto more = gunzip.feed(rest.substr(0, n));
        if (!more) failed = true;
        else if (!*more) break;
        rest.remove_prefix(n);
    }
    if (!failed && gunzip.finish()) {
        if (gunzip.size() > kCap || content.size() != gunzip.size()) __builtin_trap();
        const bool utf8 = parser.text_is_utf8();
        const auto read = parser.finish();
        if (read && !utf8) __builtin_trap();
        if (utf8) compare_with_reference(content, read);
    }
    load_as_file(stream);
    return 0;
}
