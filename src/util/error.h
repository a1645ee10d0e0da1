// Errors as values: every operation that can fail returns Result<T> or Status.
//
// Error      — a failure carried as its message text, the only thing callers show.
// Result<T>  — a value or an Error.
// Status     — success or an Error.
// Fail()     — makes an unexpected Error from a message.
// ErrnoText()— the C library's text for an errno value, as the system words it.
// JoinErrors()— one Error whose text is the given errors' texts, one per line.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>

namespace util {

struct Error {
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

std::string ErrnoText(int err);

Error JoinErrors(std::span<const Error> errors);

}  // namespace util
