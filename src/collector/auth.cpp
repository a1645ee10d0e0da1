#include "collector/auth.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include "util/log.h"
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

struct Presented {
  std::string pair;  // "user:password", decoded
  std::size_t colon = 0;

  std::string_view user() const { return std::string_view(pair).substr(0, colon); }
  std::string_view pass() const { return std::string_view(pair).substr(colon + 1); }
};

// The user and password of a Basic Authorization value; none when it is not one.
std::optional<Presented> presented(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  auto decoded = util::Base64Decode(util::TrimSpace(authorization.substr(kScheme.size())));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Presented{std::move(*decoded), colon};
}

// A user name as long as a header allows would make a long line; the start tells enough.
constexpr std::size_t kLoggedUserBytes = 64;

}  // namespace

bool credentialsMatch(std::string_view authorization, std::string_view user, std::string_view pass) {
  const auto given = presented(authorization);
  if (!given) return false;
  // Both halves are compared whatever the first gives.
  const bool userOk = sameBytes(given->user(), user);
  const bool passOk = sameBytes(given->pass(), pass);
  return userOk && passOk;
}

void RefusalLog::refused(const Request& req, std::string_view user, std::string_view pass, Clock::time_point now) {
  total_.fetch_add(1, std::memory_order_relaxed);
  // Why, in the operator's terms: a wrong agent password and a panel without monit_password
  // both read "wrong password", with the user name the agent sent.
  std::string name;
  const char* reason = "no credentials";
  if (req.authorization) {
    if (const auto given = presented(*req.authorization)) {
      name = std::string(given->user().substr(0, kLoggedUserBytes));
      reason = !sameBytes(given->user(), user)   ? "wrong user name"
               : !sameBytes(given->pass(), pass) ? "wrong password"
                                                 : "wrong credentials";
    } else {
      reason = "not Basic credentials";
    }
  }
  std::function<void()> arm;
  {
    std::lock_guard lock(mu_);
    if (budget_.allow(req.peerAddress, now)) {
      util::log::Warn(
          "Refused a request with wrong credentials",
          {{"peer", req.peerAddress + ":" + std::to_string(req.peerPort)}, {"user", name}, {"reason", reason}});
    } else if (!armed_ && arm_) {
      armed_ = true;
      arm = arm_;
    }
  }
  if (arm) arm();
}

bool RefusalLog::summarise() {
  std::lock_guard lock(mu_);
  for (const auto& [address, count] : budget_.takeLeftOut()) {
    util::log::Warn("More requests with wrong credentials were left out", {{"address", address}, {"count", count}});
  }
  armed_ = !budget_.empty();
  return armed_;
}

void RefusalLog::onLeftOut(std::function<void()> arm) {
  std::lock_guard lock(mu_);
  arm_ = std::move(arm);
}

authMiddleware::authMiddleware(Handler h, std::string u, std::string p, RefusalLog* log)
    : handler(std::move(h)),
      user(std::move(u)),
      pass(std::move(p)),
      refusals(log),
      // A user name with a colon can never match (the first colon ends the name): it gets no
      // shortcut either.
      expected_(user.find(':') == std::string::npos ? "Basic " + util::Base64Encode(user + ":" + pass) : "") {}

Response authMiddleware::serveHTTP(Request& req) const {
  const std::string_view given = req.authorization ? std::string_view(*req.authorization) : std::string_view();
  // The agent sends the one encoding of its credentials on every request: compared as it
  // comes, it needs no decoding (which showed in a kept connection's profile). Any other form
  // (more spaces after the scheme, say) is decoded and compared half by half.
  const bool asSent = !expected_.empty() && sameBytes(given, expected_);
  if (!asSent && !credentialsMatch(given, user, pass)) {
    if (refusals != nullptr) refusals->refused(req, user, pass, RefusalLog::Clock::now());
    // No challenge header: the agent sends its credentials unasked, and a browser
    // prompt would be of no use on this port.
    return errorText(401, "Failed to authenticate");
  }
  return handler(req);
}

}  // namespace collector
