// The Authorization value in front of every route, and the Base64 it rests on.
//
// Three readings of one input: as a whole Authorization value against fixed credentials; as
// a user and a password (split at the first NUL) that must pass in their own header and fail
// with one byte changed; and as bytes for Base64 round trips.
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/auth.h"
#include "fuzz_support.h"
#include "util/strings.h"

namespace {

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPass = "monit";

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

void checkHeader(std::string_view input) {
  if (!collector::credentialsMatch(input, kUser, kPass)) return;
  // Only one decoded text can carry exactly these credentials.
  fuzz::Require(input.starts_with("Basic"), "an accepted value has the Basic scheme", input);
  const auto decoded = util::Base64Decode(util::TrimSpace(input.substr(5)));
  fuzz::Require(decoded && *decoded == "admin:monit", "an accepted value decodes to the credentials", input);
}

void checkPair(std::string_view input) {
  const auto nul = input.find('\0');
  const std::string_view user = input.substr(0, nul);
  const std::string_view pass = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  // The user name ends at the first colon, so a colon in it can never be matched.
  if (user.find(':') != std::string_view::npos) return;

  const std::string encoded = util::Base64Encode(std::string(user) + ":" + std::string(pass));
  fuzz::Require(collector::credentialsMatch("Basic " + encoded, user, pass), "own credentials pass", input);
  fuzz::Require(collector::credentialsMatch("Basic \t " + encoded + " \r\n", user, pass),
                "own credentials pass with white space around them", input);
  std::string broken = encoded;
  if (broken.size() > 4) {
    broken.insert(4, "\r\n");
    fuzz::Require(collector::credentialsMatch("Basic " + broken, user, pass), "line breaks inside are skipped", input);
  }
  fuzz::Require(!collector::credentialsMatch("Basic " + encoded, user, std::string(pass) + "x"),
                "a longer password fails", input);
  fuzz::Require(!collector::credentialsMatch("Basic " + encoded, std::string(user) + "x", pass),
                "a longer user name fails", input);
  if (!pass.empty()) {
    std::string other(pass);
    other.back() = static_cast<char>(other.back() ^ 1);
    fuzz::Require(!collector::credentialsMatch("Basic " + encoded, user, other), "a changed password fails", input);
  }
  fuzz::Require(!collector::credentialsMatch("basic " + encoded, user, pass), "the scheme is matched exactly", input);
}

void checkBase64(std::string_view input) {
  const std::string encoded = util::Base64Encode(input);
  fuzz::Require(encoded.size() == (input.size() + 2) / 3 * 4, "encoded length", input);
  const auto back = util::Base64Decode(encoded);
  fuzz::Require(back && *back == input, "decode(encode(x)) == x", input);

  // The input as Base64 text: whatever decodes must decode again to the same bytes once
  // encoded, and must come from complete four-character groups.
  if (const auto decoded = util::Base64Decode(input)) {
    const std::string clean = withoutLineBreaks(input);
    fuzz::Require(clean.size() % 4 == 0, "decoded text had complete groups", input);
    std::size_t fill = 0;
    while (fill < clean.size() && clean[clean.size() - 1 - fill] == '=') ++fill;
    fuzz::Require(fill <= 2, "at most two fill characters", input);
    fuzz::Require(decoded->size() == clean.size() / 4 * 3 - fill, "decoded length", input);
    const auto again = util::Base64Decode(util::Base64Encode(*decoded));
    fuzz::Require(again && *again == *decoded, "re-encoding keeps the bytes", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkHeader(input);
  checkPair(input);
  checkBase64(input);
  return 0;
}
