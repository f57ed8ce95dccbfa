#include "ipc/json_value.h"

#include <exception>

#include "utils/log_text.h"

namespace zelto::ipc {
namespace {

using Json = nlohmann::json;

/// Builds the value like the library's own DOM builder, refusing to go too deep.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(Json& result, std::size_t max_depth) : dom_(result, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(Json::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        failed_ = true;
        return dom_.parse_error(position, token, e);
    }

    bool failed() const { return failed_ || dom_.is_errored(); }

private:
    bool enter() {
        if (++depth_ > max_depth_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<nlohmann::json> parse_json_value(std::string_view text, std::size_t max_depth) {
    // The library skips a leading byte-order mark by itself; it is not JSON white space.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    Json result;
    DepthLimitedBuilder builder(result, max_depth);
    try {
        const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
        if (!ok || builder.failed()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return result;
}

std::string compact_json(const nlohmann::json& value) {
    return utils::json_text_for_lines(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zelto::ipc
