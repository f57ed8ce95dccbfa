#include "detection/signature_hashes.h"

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "detection/text.h"
#include "utils/file_read.h"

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

}  // namespace

std::string signature_file_path(const config::Config& config) {
    return config.av.signature_path + "/signatures.json";
}

std::optional<SignatureHashes> load_signature_hashes(const std::string& path) {
    // Non-blocking and regular files only: a FIFO put in the list's place cannot stall a reload.
    auto text = utils::read_regular_file(path, kMaxHashListBytes);
    if (!text) return std::nullopt;
    return parse_signature_hashes(*text);
}

std::optional<SignatureHashes> parse_signature_hashes(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

    SignatureHashes hashes;
    // About 80 bytes of text per entry in the server's list.
    hashes.reserve(text.size() / 80);
    HashListHandler handler(hashes);
    const bool parsed = json::sax_parse(text, &handler);
    if (!parsed || !handler.top_was_array()) return std::nullopt;
    return hashes;
}

}  // namespace zelto::detection::ioc
