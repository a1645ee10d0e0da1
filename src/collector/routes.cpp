#include "collector/routes.h"

#include <vector>

namespace collector {

namespace {

// Lexical clean-up of a slash-separated path: no empty, "." or ".." elements.
std::string CleanElements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // dropped
    } else if (elem == "..") {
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

std::string HtmlEscape(std::string_view s) {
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

Response Redirect(const Request& req, const std::string& location) {
  Response r;
  r.status = 301;
  r.headers = {{"Location", location}};
  if (req.method == "GET" || req.method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") r.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return r;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path[0] != '/') p += '/';
  p += path;
  std::string clean = CleanElements(p);
  // A trailing slash is part of the name the client asked for; keep it.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

Response Liveness(Request&) {
  Response r;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "ok";
  return r;
}

Response Routes::ServeHTTP(Request& req) const {
  const std::string_view target = req.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (const std::string clean = CleanPath(path); clean != path) {
    std::string location = clean;
    if (q != std::string_view::npos) location += target.substr(q);
    return Redirect(req, location);
  }
  if (req.method == "POST") return post(req);
  if (req.method == "GET" || req.method == "HEAD") return get(req);
  Response r = ErrorText(405, "Method Not Allowed");
  r.headers.emplace_back("Allow", "GET, HEAD, POST");
  return r;
}

}  // namespace collector
