/*
 * Splits a URL's text into scheme, host, port, path and query, and later builds a heartbeat ping
 * from those parts. The parser works from the outside in: bytes first, then scheme, fragment,
 * authority and port, and fills in defaults so that path and port are never empty on success. The
 * form it settles from the path decides how the request builder reports a failure: in the query or
 * in a body.
 */
#include "control/http_url.h"

#include <cctype>

#include "util/strings.h"

namespace control {

namespace {

bool lowerStartsWith(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A query's value, percent-encoded but for what RFC 3986 leaves unreserved.
std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Without the cast a byte beyond ASCII could be negative, which std::isalnum does not allow
    // and which would index outside kHex. A newline becomes %0A.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The query without the parameters Uptime Kuma's pings set, then those with their values.
std::string kumaQuery(std::string_view query, bool up, std::string_view message) {
  std::string out;
  for (std::string_view part : util::Split(query, '&')) {
    // A part without "=" is its own name, so a bare "msg" is dropped too. "status=up&a=1" while
    // healthy gives "a=1&status=up&msg=OK&ping=".
    const std::string_view name = part.substr(0, part.find('='));
    if (part.empty() || name == "status" || name == "msg" || name == "ping") continue;
    out += part;
    out += '&';
  }
  if (up) {
    out += "status=up&msg=OK&ping=";
  } else {
    out += "status=down&msg=";
    out += encoded(message);
    out += "&ping=";
  }
  return out;
}

}  // namespace

util::Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return util::Fail("a space, a control character or a byte beyond ASCII");
  }
  HttpUrl out;
  if (lowerStartsWith(url, "https://")) {
    out.https = true;
    url.remove_prefix(8);
  } else if (lowerStartsWith(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return util::Fail("not an http:// or https:// URL");
  }
  // The fragment goes first, so a "/" or "?" inside it can't be taken for the end of the
  // authority.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const std::size_t end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.find('@') != std::string_view::npos) return util::Fail("user information in the URL");
  std::string_view host = authority;
  std::string_view port;
  // The brackets keep the address's own colons away from the port: "[::1]:8080" gives host "::1"
  // and port "8080".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return util::Fail("an IPv6 address without its closing bracket");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return util::Fail("text after the address");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return util::Fail("no host");
  if (!port.empty()) {
    const auto n = util::ParseWholeNumber(port);
    if (!n || *n == 0 || *n > 65535) return util::Fail("not a port: " + std::string(port));
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.https ? "443" : "80") : std::string(port);
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  out.path.assign(path.empty() ? std::string_view("/") : path);
  if (question != std::string_view::npos) out.query.assign(rest.substr(question + 1));
  if (out.path.find("/api/push/") != std::string::npos) out.form = HttpUrl::Form::UptimeKuma;
  return out;
}

// A failure that is present but empty still counts as one: only an absent value means healthy.
HeartbeatRequest heartbeatRequest(const HttpUrl& url, const std::optional<std::string>& failure) {
  HeartbeatRequest r;
  r.target = url.path;
  if (url.form == HttpUrl::Form::UptimeKuma) {
    r.method = "GET";
    r.target += '?';
    r.target += kumaQuery(url.query, !failure, failure.value_or(""));
    return r;
  }
  r.method = failure ? "POST" : "GET";
  if (failure) {
    // One trailing slash is dropped to avoid a double one, and the query follows the suffix:
    // "/abc/" with "x=1" becomes "/abc/fail?x=1".
    if (r.target.ends_with('/')) r.target.pop_back();
    r.target += "/fail";
    r.body = *failure;
  }
  if (!url.query.empty()) {
    r.target += '?';
    r.target += url.query;
  }
  return r;
}

}  // namespace control
