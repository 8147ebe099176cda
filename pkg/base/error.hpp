// Errors as values.
//
// An `Error` is the text that the console finally shows. Each layer that
// passes an error up puts its own context in front with `wrap`, so the chain
// reads outermost first: "error setting up backend: error creating network ...".
// No exception crosses a module boundary; functions that can fail return a
// `Result<T>` (or `Status` when there is no value).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vexlo {

/// The text of a failure, outermost context first.
class Error {
public:
  /// An error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  /// The whole chain as one line of text.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  /// This error with `prefix` put in front, as "prefix" + text. The prefix
  /// carries its own separator ("pipe creation failed: ").
  [[nodiscard]] Error wrap(std::string_view prefix) const {
    std::string out(prefix);
    out += text_;
    return Error(std::move(out));
  }

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string text_;
};

/// Either a value or an `Error`.
template <class T> class [[nodiscard]] Result {
public:
  /// A successful result.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  /// A failed result.
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  /// True on success.
  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  /// The value; only on success.
  [[nodiscard]] T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  [[nodiscard]] const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  [[nodiscard]] T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// The error; only on failure.
  [[nodiscard]] const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

private:
  std::variant<T, Error> v_;
};

/// Success or an `Error`, for operations without a value.
class [[nodiscard]] Status {
public:
  /// Success.
  Status() = default;
  /// Failure.
  Status(Error error) : error_(std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  /// The error; only on failure.
  [[nodiscard]] const Error& error() const {
    assert(!ok());
    return *error_;
  }

private:
  std::optional<Error> error_;
};

} // namespace vexlo
