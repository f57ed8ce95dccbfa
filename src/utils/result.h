// Result<T>: the value of an operation that can fail, or an error with a readable message.
// Failures travel as values across module boundaries, never as exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zelto {

/// An error with a readable message.
struct Error {
    std::string message;
};

/// Builds an Error from a message.
inline Error make_error(std::string message) { return Error{std::move(message)}; }

/// The value of an operation, or the Error that stopped it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    /// True when the operation succeeded.
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    /// The value; only valid when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    /// The error; only valid when !ok().
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

/// Result of an operation that yields no value.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

/// The success value of Result<void>.
inline Result<void> ok_result() { return {}; }

}  // namespace zelto
