#pragma once
// Operations that can fail return Result<T>: a value, or a failure. A failure carries the
// human-readable text that the front end shows, a viewer receives as `reason`/`log`, and the log
// file gets, and beside it a kind for the code that has to decide what to do next: decisions read
// the kind, never the text.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tamsvelo {

enum class FailureKind {
  other,             // nothing to decide on: report the text
  restartable,       // went wrong while running; starting again may help
  invalid_argument,  // the platform refused an argument while setting up; a retry may pass
  unauthorized,      // the service refused the credentials
};

struct Failure {
  std::string text;
  FailureKind kind = FailureKind::other;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }
inline Failure fail(FailureKind kind, std::string text) { return Failure{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }
  FailureKind kind() const { assert(!ok()); return std::get<1>(v_).kind; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return failure_.text; }
  FailureKind kind() const { assert(failed_); return failure_.kind; }
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tamsvelo
