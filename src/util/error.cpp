#include "util/error.h"

#include <cstring>

namespace util {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error JoinErrors(std::span<const Error> errors) {
  Error joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined.text += '\n';
    joined.text += errors[i].text;
  }
  return joined;
}

}  // namespace util
