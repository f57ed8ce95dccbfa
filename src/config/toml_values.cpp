/*
 * Turns one parsed TOML node into a boolean, a string, an unsigned integer or a list of strings,
 * or into an error that shows the offending value. Each conversion looks at the node's own type
 * and converts nothing between types, so a quoted "5" is no integer. Type and range rejections
 * take their wording from describe_value, so a value reads alike in both.
 */
#include "config/toml_values.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace zelto::config {
namespace {

// Floats keep a visible fraction so that 10.0 does not read like the integer 10.
std::string float_text(double value) {
    // NaN and infinity are handled before the formatting: their texts hold no '.' or 'e' and would
    // otherwise gain ".0" below.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    auto text = fmt::format("{}", value);
    // 10.0 formats as "10" and becomes "10.0"; 2.5 and 1e+20 already show that they are floats and
    // stay as they are.
    if (text.find_first_of(".eE") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

std::string describe_value(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            // The debug format quotes the string and escapes line breaks, so that a value cannot
            // split the message.
            return fmt::format("string {:?}", node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating-point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::date:
            return fmt::format("date `{}`", fmt::streamed(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("time `{}`", fmt::streamed(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("date-time `{}`", fmt::streamed(node.as_date_time()->get()));
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return make_error(fmt::format("invalid type: {}, expected {}", describe_value(node), expected));
}

Result<bool> to_boolean(const toml::node& node) {
    if (const auto* value = node.as_boolean()) {
        return value->get();
    }
    return invalid_type(node, "a boolean");
}

Result<std::string> to_text(const toml::node& node) {
    if (const auto* value = node.as_string()) {
        return value->get();
    }
    return invalid_type(node, "a string");
}

Result<std::uint64_t> to_unsigned(const toml::node& node, std::string_view type_name) {
    // Only a TOML integer counts: the reader's own conversion would turn 10.0 into 10.
    const auto* value = node.as_integer();
    if (value == nullptr) {
        return invalid_type(node, type_name);
    }
    // Must come before the cast, which would turn -1 into 18446744073709551615. No upper limit is
    // applied for type_name: a narrower target needs its own range check.
    if (value->get() < 0) {
        return make_error(
            fmt::format("invalid value: {}, expected {}", describe_value(node), type_name));
    }
    return static_cast<std::uint64_t>(value->get());
}

Result<std::vector<std::string>> to_text_list(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        return invalid_type(node, "a sequence");
    }
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const auto& element : *array) {
        auto text = to_text(element);
        if (!text) {
            // The first element that is no string rejects the whole list, and the message
            // describes that element, not the array. An empty array gives an empty list.
            return text.error();
        }
        texts.push_back(std::move(text).value());
    }
    return texts;
}

}  // namespace zelto::config
