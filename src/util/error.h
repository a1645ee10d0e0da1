// Errors as values: every operation that can fail returns Result<T> or Status.
//
// Error      — a failure carried as its message text, the only thing callers show; a failed
//              system call also keeps its errno value (code, else 0), which equality ignores.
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
  int code = 0;

  const std::string& message() const { return text; }
  bool operator==(const Error& other) const { return text == other.text; }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

std::string ErrnoText(int err);

Error JoinErrors(std::span<const Error> errors);

}  // namespace util
