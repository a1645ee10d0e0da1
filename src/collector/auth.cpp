#include "collector/auth.h"

#include <openssl/crypto.h>

#include "util/strings.h"

namespace collector {

namespace {

// Compares without an early exit, so the time taken tells nothing about where the
// first difference lies; only the length can differ in time.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool credentialsMatch(std::string_view authorization, std::string_view user, std::string_view pass) {
  constexpr std::string_view kScheme = "Basic";
  if (!authorization.starts_with(kScheme)) return false;
  const auto decoded = util::Base64Decode(util::TrimSpace(authorization.substr(kScheme.size())));
  if (!decoded) return false;
  const std::string_view pair = *decoded;
  const auto colon = pair.find(':');
  if (colon == std::string_view::npos) return false;
  // Both halves are compared whatever the first gives.
  const bool userOk = sameBytes(pair.substr(0, colon), user);
  const bool passOk = sameBytes(pair.substr(colon + 1), pass);
  return userOk && passOk;
}

Response authMiddleware::serveHTTP(Request& req) const {
  if (!credentialsMatch(req.authorization.value_or(""), user, pass)) {
    // No challenge header: the agent sends its credentials unasked, and a browser
    // prompt would be of no use on this port.
    return errorText(401, "Failed to authenticate");
  }
  return handler(req);
}

}  // namespace collector
