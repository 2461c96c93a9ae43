/*
 * Carries either a value or an error text as an ordinary return value, so failures are passed back
 * instead of thrown. Result<T> keeps both cases in one variant and tells them apart by which
 * alternative is held. Result<void>, named Status, keeps only a failed flag and the text.
 * make_error builds the Error that either kind converts from.
 */
#pragma once
// Errors as values: a result holds either a value or an error text in the system's own words.
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  // Both constructors are implicit, so a function returning Result<T> can return a plain T or
  // make_error(...) directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Reading the value of a failed result makes std::get throw std::bad_variant_access, so check
  // ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // On an rvalue result this moves the value out rather than copying it.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  // A default-constructed Status means success with an empty error text.
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error.text)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

inline Error make_error(std::string text) {
  return Error{std::move(text)};
}

}  // namespace platform
