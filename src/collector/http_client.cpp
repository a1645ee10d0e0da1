/*
 * Opens a transport, adds TLS for https, writes head and body as one string, and judges the reply
 * by its first line alone. A step that fails ends the call with its error.
 */
#include "collector/http_client.h"

#include <fmt/format.h>

#include "mailer/transport.h"

namespace collector {

util::Status sendHttp(const control::HttpUrl& url, std::string_view method, std::string_view target,
                      std::string_view contentType, std::string_view body, std::chrono::steady_clock::duration limit,
                      const std::atomic<bool>* cancelled) {
  // One deadline for the whole request: a peer that answers a byte at a time still ends it.
  const mailer::Deadline by = std::chrono::steady_clock::now() + limit;
  TRY(std::unique_ptr<mailer::Transport> t, mailer::Transport::open(url.host, url.port, by, cancelled));
  if (url.https) TRY_STATUS(t->startTls(url.host, by, true));
  // A colon in the host marks an IPv6 literal, which the Host header needs in brackets: ::1 with
  // port 8080 gives [::1]:8080.
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + url.host + "]" : url.host;
  const bool defaultPort = url.port == (url.https ? "443" : "80");
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}{}\r\nUser-Agent: trelvik\r\nConnection: close\r\n", method,
                                 target, host, defaultPort ? "" : ":" + url.port);
  if (!body.empty()) text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", contentType, body.size());
  text += "\r\n";
  text += body;
  TRY_STATUS(t->write(text, by));
  TRY(std::string status, t->readLine(by));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  // "HTTP/1.1 200 OK": the code is the second field.
  const std::size_t space = status.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 200" the space is at index 8, so the line
  // needs at least 12, which also keeps the index below in range.
  if (!status.starts_with("HTTP/") || space == std::string::npos || status.size() < space + 4) {
    return util::Fail("not an HTTP reply: " + status.substr(0, 80));
  }
  if (status[space + 1] != '2') return util::Fail("answered " + status.substr(space + 1, 80));
  return {};
}

}  // namespace collector
