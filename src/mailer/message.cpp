#include "mailer/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "util/strings.h"
#include "util/sys.h"

namespace mailer {

namespace {

// Zone data names some zones only by their offset ("+03", "-0330"); those, and a zone
// without any name, get no comment after the numeric offset.
bool hasLetterName(std::string_view zone) {
  if (zone.empty()) return false;
  return std::all_of(zone.begin(), zone.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
}

// A host name fit for the right side of a Message-ID (a dot-atom of letters, digits and hyphens).
bool fitsAnAddress(std::string_view host) {
  // 253 octets is the longest name DNS holds; it also keeps the Message-ID line short.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '.';
  });
}

// RFC 5322 2.1.1: a line holds at most 998 octets before its CR LF.
constexpr std::size_t kMaxLine = 998;
// RFC 5322 2.1.1's "should": where a header field is folded, no line is longer than this.
constexpr std::size_t kFoldedLine = 78;
// RFC 2045 6.7 (5): a line of quoted-printable text, its soft break's "=" included.
constexpr std::size_t kMaxQuotedLine = 76;
// RFC 2047 2: an encoded word, and a header line that holds one.
constexpr std::size_t kMaxWord = 75;
constexpr std::size_t kMaxWordLine = 76;
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";

constexpr std::string_view kEightBit = "\r\nContent-Transfer-Encoding: 8bit\r\n";
constexpr std::string_view kSevenBit = "\r\nContent-Transfer-Encoding: 7bit\r\n";
constexpr std::string_view kQuoted = "\r\nContent-Transfer-Encoding: quoted-printable\r\n";

// Calls fn(line, ended) for each line of a text. CR LF, a CR alone and a LF alone each end
// a line, as dotStuff() sends them; text after the last line end is a last line without one.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    fn(text.substr(start, i - start), true);
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) fn(text.substr(start), false);
}

// What a body asks of its transfer encoding (RFC 2045 2.7, 2.8): 8bit and 7bit data have no
// NUL and no line over 998 octets, and 7bit data no byte over 127 either.
struct BodyShape {
  bool eightBit = false;
  bool unsafe = false;  // a NUL, or a line too long for 8bit and 7bit alike
};

BodyShape shapeOf(std::string_view body) {
  BodyShape out;
  for (const char ch : body) {
    if (static_cast<unsigned char>(ch) >= 0x80) out.eightBit = true;
    if (ch == '\0') out.unsafe = true;
  }
  forEachLine(body, [&](std::string_view line, bool) { out.unsafe = out.unsafe || line.size() > kMaxLine; });
  return out;
}

// A field as it is while it fits the line limit. Past it (a long list of recipients), it is
// folded before the spaces it holds, no line over 78 characters where the words allow it.
void appendField(std::string& m, std::string_view name, std::string_view value) {
  const std::size_t mark = m.size();
  m += name;
  m += ": ";
  m += value;
  if (m.size() - mark > kMaxLine) {
    const std::string line = m.substr(mark);
    m.resize(mark);
    std::size_t width = 0;
    std::size_t start = 0;
    while (start < line.size()) {
      std::size_t next = line.find(' ', start + 1);
      if (next == std::string::npos) next = line.size();
      const std::string_view piece = std::string_view(line).substr(start, next - start);
      // A continuation line made of blanks alone would be no line of the field (RFC 5322 3.2.2).
      const bool blank = piece.find_first_not_of(' ') == std::string_view::npos;
      if (width > 0 && !blank && width + piece.size() > kFoldedLine) {
        m += "\r\n";
        width = 0;
      }
      m += piece;
      width += piece.size();
      start = next;
    }
  }
  m += "\r\n";
}

// The subject as UTF-8 Base64 encoded words, each holding as many whole characters as it has
// room for: one word on the Subject line when it fits there, the rest each on a continuation
// line of its own. A reader joins the words back without the white space between them.
void appendSubject(std::string& m, std::string_view subject) {
  constexpr std::string_view kName = "Subject: ";
  m += kName;
  std::size_t room = kMaxWordLine - kName.size();
  do {
    const std::size_t wordRoom = std::min(room, kMaxWord);
    const std::size_t maxBytes = (wordRoom - kWordStart.size() - kWordEnd.size()) / 4 * 3;
    std::size_t take = 0;
    while (take < subject.size()) {
      // An invalid byte is a character of its own (width 1), so the words still end between bytes.
      const std::size_t width = util::decodeRune(subject.substr(take)).width;
      if (take + width > maxBytes) break;
      take += width;
    }
    m += kWordStart;
    m += util::Base64Encode(subject.substr(0, take));
    m += kWordEnd;
    subject.remove_prefix(take);
    if (!subject.empty()) m += "\r\n ";
    room = kMaxWordLine - 1;
  } while (!subject.empty());
  m += "\r\n";
}

}  // namespace

std::string encodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  forEachLine(text, [&](std::string_view line, bool ended) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      // A blank that ends a line would be lost to a reader that trims lines (RFC 2045 6.7 (3)).
      const bool plain = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last);
      const std::size_t need = plain ? 1 : 3;
      // The soft break's "=" needs its own place on the line, unless nothing follows on it.
      if (width + need > (last ? kMaxQuotedLine : kMaxQuotedLine - 1)) {
        out += "=\r\n";
        width = 0;
      }
      if (plain) {
        out += static_cast<char>(b);
      } else {
        out += '=';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      width += need;
    }
    if (ended) out += "\r\n";
  });
  return out;
}

std::string sevenBitForm(std::string_view message) {
  const std::size_t blank = message.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::string(message);
  const std::string_view head = message.substr(0, blank + 2);
  const std::size_t field = head.find(kEightBit);
  if (field == std::string_view::npos) return std::string(message);  // already 7-bit
  const std::string_view body = message.substr(blank + 4);
  const BodyShape shape = shapeOf(body);
  const bool quote = shape.eightBit || shape.unsafe;
  std::string out;
  out.reserve(message.size() + (quote ? body.size() / 2 + 64 : 0));
  out += head.substr(0, field);
  out += quote ? kQuoted : kSevenBit;
  out += head.substr(field + kEightBit.size());
  out += "\r\n";
  if (quote) {
    out += encodeQuotedPrintable(body);
  } else {
    out += body;
  }
  return out;
}

std::string formatMessageDate(const util::LocalTime& t) {
  const long off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  std::string out = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", util::WeekdayAbbrev(t.weekday),
                                t.day, util::MonthAbbrev(t.month), t.year, t.hour, t.minute, t.second,
                                t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  if (hasLetterName(t.zone)) out += fmt::format(" ({})", t.zone);
  return out;
}

namespace {

// A value for a header line of ours: printable ASCII as it is, any other byte (a control, a
// line end, UTF-8) as %XX, so that no value can end the line or add one; at most 200 bytes.
std::string headerText(std::string_view value) {
  std::string out;
  for (const char ch : value.substr(0, 200)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '%') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace

std::string newMessageId(std::int64_t unixSeconds, std::string_view host) {
  std::array<unsigned char, 8> random{};
  if (!util::sys::RandomBytes(random)) {
    // No kernel randomness (it never fails on a running Linux): the steady clock's
    // nanoseconds still tell two alerts of the same second apart.
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(ns >> (8 * i));
  }
  std::string hex;
  for (const unsigned char b : random) hex += fmt::format("{:02x}", b);
  return fmt::format("<{}.{}@{}>", unixSeconds, hex, fitsAnAddress(host) ? host : "localhost");
}

std::string buildMessage(const MessageHeader& h, std::string_view body) {
  // The subject always travels encoded: whatever a service name or a translation holds,
  // it can neither break the header line nor add one.
  const bool quote = shapeOf(body).unsafe;
  std::string m;
  m.reserve(384 + h.subject.size() * 2 + body.size() + (quote ? body.size() / 2 : 0));
  appendField(m, "From", h.sender);
  appendField(m, "To", h.recipient);
  appendSubject(m, h.subject);
  m += "Date: ";
  m += formatMessageDate(h.date);
  m += "\r\nMessage-ID: ";
  m += h.messageId;
  m += "\r\n";
  if (!h.inReplyTo.empty()) {
    m += "In-Reply-To: " + headerText(h.inReplyTo) + "\r\n";
    m += "References: " + headerText(h.inReplyTo) + "\r\n";
  }
  m += "Auto-Submitted: auto-generated\r\n";
  for (const auto& [name, value] :
       {std::pair{"X-Trelvik-Host", h.host}, std::pair{"X-Trelvik-Service", h.service},
        std::pair{"X-Trelvik-State", h.state}, std::pair{"X-Trelvik-Incident", h.incident}}) {
    if (!value.empty()) m += std::string(name) + ": " + headerText(value) + "\r\n";
  }
  m += "MIME-Version: 1.0\r\n";
  m += "X-Mailer: trelvik 1.0\r\n";
  m += "Content-Type: text/plain; charset=\"UTF-8\"";
  // 8bit as long as the body can go so (sevenBitForm() makes it 7-bit for a relay that does
  // not take 8-bit data); a body with a line over the limit goes quoted-printable everywhere.
  m += quote ? kQuoted : kEightBit;
  m += "\r\n";
  if (quote) {
    m += encodeQuotedPrintable(body);
  } else {
    m += body;
  }
  return m;
}

}  // namespace mailer
