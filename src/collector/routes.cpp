#include "collector/routes.h"

#include <cctype>
#include <vector>

namespace collector {

namespace {

bool iEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "." or "..", also when a dot is percent-encoded ("%2e", "%2E"): a client that encodes it
// still means the dot segment, and a path handed on must not keep it.
bool isDots(std::string_view elem, int dots) {
  for (int i = 0; i < dots; ++i) {
    if (elem.starts_with('.')) {
      elem.remove_prefix(1);
    } else if (elem.size() >= 3 && iEquals(elem.substr(0, 3), "%2e")) {
      elem.remove_prefix(3);
    } else {
      return false;
    }
  }
  return elem.empty();
}

// The path part of an absolute-form target ("https://127.0.0.1:8443/collector"), which a
// server must accept as well as the usual origin form.
std::string_view pathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iEquals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const auto slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) return "/";
      if (rest[slash] == '?') return rest.substr(slash);  // "/" is implied before the query
      return rest.substr(slash);
    }
  }
  return target;
}

// Lexical clean-up of a slash-separated path: no empty, "." or ".." elements.
std::string cleanElements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || isDots(elem, 1)) {
      // dropped
    } else if (isDots(elem, 2)) {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string clean;
  for (std::string_view e : out) {
    clean += '/';
    clean += e;
  }
  return clean.empty() ? "/" : clean;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response redirect(const Request& req, const std::string& location) {
  Response r;
  r.status = 301;
  if (req.method == "GET" || req.method == "HEAD") r.contentType = "text/html; charset=utf-8";
  r.headers = {{"Location", location}};
  if (req.method == "GET") r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return r;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path[0] != '/') p += '/';
  p += path;
  std::string clean = cleanElements(p);
  // A trailing slash is part of the name the client asked for; keep it.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

Response liveness(Request&) {
  Response r;
  r.contentType = kPlainText;
  r.body = "ok";
  return r;
}

Response Routes::serveHTTP(Request& req) const {
  const std::string_view target = pathOf(req.target);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (const std::string clean = cleanPath(path); clean != path) {
    std::string location = clean;
    if (q != std::string_view::npos) location += target.substr(q);
    return redirect(req, location);
  }
  if (req.method == "POST") return post(req);
  if (req.method == "GET" || req.method == "HEAD") return get(req);
  Response r = errorText(405, "Method Not Allowed");
  r.headers.emplace_back("Allow", "GET, HEAD, POST");
  return r;
}

}  // namespace collector
