/*
 * Holds either a value or an Error in a variant; the void form holds only an Error and a flag.
 * Callers test the result with operator bool, then read value() or error(). fail builds an Error,
 * which converts implicitly into any Expected.
 */
#pragma once
// A small value-or-error result. Expected failures travel as values carrying
// the user-facing message; they are turned into a command's rejection once,
// at the command boundary.
#include <string>
#include <utility>
#include <variant>

namespace korvalinde {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Expected {
 public:
  // The implicit constructors let a function that returns Expected<T> return a plain T or
  // fail(...) directly.
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Calling value() on a failure, or error() on a success, throws std::bad_variant_access, so
  // check has_value first.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  // It can be called only on an rvalue, which lets a failure be passed up as
  // std::move(result).take_error().
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  // A default-constructed Expected<void> is a success; only this constructor sets failed_.
  Expected(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const { return error_.message; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace korvalinde
