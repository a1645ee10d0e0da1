// The number kinds of a status report, read from an element's character data.
//
// The text is trimmed of white space at both ends; text that is empty before trimming reads
// as 0. White space alone, any other text, a value outside the kind's range and a sign on an
// unsigned kind are errors ("parsing \"x\" as int: invalid syntax" and the like).
//
// parseInt64()   — signed 64-bit decimal, optional "+" or "-".
// parseUint64()  — unsigned 64-bit decimal, no sign.
// parseUint32()  — unsigned 32-bit decimal, no sign.
// parseFloat32() — decimal with optional exponent, rounded once to a 32-bit float.
// parseFloat64() — the same for a 64-bit float.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace mmonit {

util::Result<std::int64_t> parseInt64(std::string_view text);
util::Result<std::uint64_t> parseUint64(std::string_view text);
util::Result<std::uint32_t> parseUint32(std::string_view text);
util::Result<float> parseFloat32(std::string_view text);
util::Result<double> parseFloat64(std::string_view text);

}  // namespace mmonit
