#include "detection/signature_hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "detection/text.h"

namespace zelto::detection::ioc {

namespace {

using json = nlohmann::json;

// Collects the "sha256" strings of the elements of a top-level array. Depth 0 is the
// document, 1 the array, 2 the members of an element object.
class HashListHandler : public nlohmann::json_sax<json> {
public:
    explicit HashListHandler(SignatureHashes& out) : out_(out) {}

    bool top_was_array() const { return top_was_array_; }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (depth_ == 0) return false;
        if (depth_ == 2 && in_element_ && key_is_digest_) digest_ = std::move(value);
        return true;
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            in_element_ = true;
            digest_.reset();
        } else if (depth_ == 2 && in_element_ && key_is_digest_) {
            digest_.reset();  // the last "sha256" member counts, and this one is no string
        }
        ++depth_;
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ == 2) key_is_digest_ = name == "sha256";
        return true;
    }

    bool end_object() override {
        --depth_;
        if (depth_ == 1 && in_element_) {
            if (digest_ && !digest_->empty()) out_.insert(to_lower(*digest_));
            digest_.reset();
            in_element_ = false;
            key_is_digest_ = false;
        }
        return true;
    }

    bool start_array(std::size_t) override {
        if (depth_ == 0) top_was_array_ = true;
        else if (depth_ == 2 && in_element_ && key_is_digest_) digest_.reset();
        ++depth_;
        return true;
    }

    bool end_array() override {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool scalar() {
        if (depth_ == 0) return false;  // a scalar document is not a hash list
        if (depth_ == 2 && in_element_ && key_is_digest_) digest_.reset();
        return true;
    }

    SignatureHashes& out_;
    std::size_t depth_ = 0;
    bool top_was_array_ = false;
    bool in_element_ = false;
    bool key_is_digest_ = false;
    std::optional<std::string> digest_;
};

std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string signature_file_path(const config::Config& config) {
    return config.av.signature_path + "/signatures.json";
}

std::optional<SignatureHashes> load_signature_hashes(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    if (std::string_view(*text).substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

    SignatureHashes hashes;
    // About 80 bytes of text per entry in the server's list.
    hashes.reserve(text->size() / 80);
    HashListHandler handler(hashes);
    const bool parsed = json::sax_parse(*text, &handler);
    if (!parsed || !handler.top_was_array()) return std::nullopt;
    return hashes;
}

}  // namespace zelto::detection::ioc
