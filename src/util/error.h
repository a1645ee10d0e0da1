// Errors as values: every operation that can fail returns Result<T> or Status.
//
// Error      — a failure carried as its message text, the only thing callers show; a failed
//              system call also keeps its errno value (code, else 0), which equality ignores.
// Result<T>  — a value or an Error.
// Status     — success or an Error.
// Fail()     — makes an unexpected Error from a message; given an Error too, passes that
//              error on with the message put before its text and its code kept, as in
//              `return Fail("netlink ", received.error());`.
// errnoText()— the C library's text for an errno value, as the system words it.
// JoinErrors()— one Error whose text is the given errors' texts, one per line.
// TRY(decl, expr)  — passes a failure up: evaluates expr (a Result); when it failed, returns
//                    its Error from the enclosing function, else declares decl with the value,
//                    as in `TRY(auto fd, sys::Open(path, O_RDONLY));`. It is a declaration and
//                    a statement, so it stands only where a declaration may (not as an if body).
// TRY_STATUS(expr) — the same for a Status (or a Result whose value is not wanted).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>

namespace util {

struct Error {
  std::string text;
  int code = 0;

  const std::string& message() const { return text; }
  bool operator==(const Error& other) const { return text == other.text; }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

inline std::unexpected<Error> Fail(std::string prefix, Error cause) {
  return std::unexpected(Error{std::move(prefix) + cause.text, cause.code});
}

std::string errnoText(int err);

Error JoinErrors(std::span<const Error> errors);

}  // namespace util

#define UTIL_TRY_JOIN_(a, b) a##b
#define UTIL_TRY_NAME_(n) UTIL_TRY_JOIN_(tryResult_, n)
#define UTIL_TRY_(decl, expr, name)                           \
  auto name = expr;                                           \
  if (!name) return std::unexpected(std::move(name).error()); \
  decl = std::move(*name)
#define TRY(decl, ...) UTIL_TRY_(decl, (__VA_ARGS__), UTIL_TRY_NAME_(__COUNTER__))
#define TRY_STATUS(...)                                      \
  do {                                                       \
    if (auto tryStatus_ = (__VA_ARGS__); !tryStatus_) {      \
      return std::unexpected(std::move(tryStatus_).error()); \
    }                                                        \
  } while (false)
