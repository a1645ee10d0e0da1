#include "mmonit/xml_stream.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "util/strings.h"

namespace mmonit {

namespace {

constexpr std::size_t kChunk = 16384;
// A declaration is a few dozen bytes; this only bounds what is held before the parser runs.
constexpr std::size_t kMaxDeclaration = 4096;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

util::Error syntaxError(std::uint64_t line, std::string_view reason) {
  return util::Error{"XML syntax error on line " + std::to_string(line) + ": " + std::string(reason)};
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The start of the input, read ahead so that the encoding is known before the parser sees
// a byte of the document after the declaration.
struct Prolog {
  std::string raw;          // every byte read so far
  std::size_t declEnd = 0;  // end of the XML declaration within raw; 0 when there is none
  bool understood = false;  // the declaration's pseudo-attributes could be read
  std::optional<std::string> version;
  std::optional<std::string> encoding;
  // A read that failed while looking ahead; it is reported only if the parser asks for
  // more input, so a short document followed by a broken stream still decodes.
  std::optional<util::Error> readError;
};

// Reads the pseudo-attributes of a declaration body (between "<?xml" and "?>"). A body that
// does not follow the grammar is left to the parser, which rejects it with its own reason.
bool readPseudoAttributes(std::string_view s, Prolog& prolog) {
  for (;;) {
    const std::size_t ws = s.size();
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    if (s.empty()) return true;
    if (s.size() == ws) return false;  // attributes are separated by white space
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    if (n == 0) return false;
    const std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    if (s.empty() || (s.front() != '"' && s.front() != '\'')) return false;
    const char quote = s.front();
    s.remove_prefix(1);
    const std::size_t close = s.find(quote);
    if (close == std::string_view::npos) return false;
    const std::string value(s.substr(0, close));
    s.remove_prefix(close + 1);
    if (name == "version") {
      prolog.version = value;
    } else if (name == "encoding") {
      prolog.encoding = value;
    }
  }
}

util::Result<Prolog> readProlog(util::ByteSource& input) {
  Prolog prolog;
  bool eof = false;
  auto fill = [&](std::size_t want) {
    std::array<char, 512> tmp;
    while (!eof && prolog.raw.size() < want) {
      auto n = input.Read(tmp);
      if (!n) {
        prolog.readError = n.error();
        eof = true;
        return;
      }
      if (*n == 0) eof = true;
      prolog.raw.append(tmp.data(), *n);
    }
  };

  fill(kBom.size() + 6);
  const std::size_t start = std::string_view(prolog.raw).starts_with(kBom) ? kBom.size() : 0;
  const std::string_view head = std::string_view(prolog.raw).substr(start);
  if (head.size() < 6 || !head.starts_with("<?xml") || !isXmlSpace(head[5])) return prolog;

  std::size_t searchFrom = start + 6;
  for (;;) {
    const std::size_t close = prolog.raw.find("?>", searchFrom);
    // The bound applies to the bytes, not to how many were read ahead: a declaration must end
    // within the first kMaxDeclaration bytes however the input arrives in pieces.
    if (close != std::string::npos && close + 2 <= kMaxDeclaration) {
      prolog.declEnd = close + 2;
      const std::string_view body = std::string_view(prolog.raw).substr(start + 5, close - (start + 5));
      prolog.understood = readPseudoAttributes(body, prolog);
      return prolog;
    }
    if (close != std::string::npos || prolog.raw.size() >= kMaxDeclaration) {
      const auto lines = std::count(prolog.raw.begin(), prolog.raw.begin() + kMaxDeclaration, '\n');
      return std::unexpected(syntaxError(static_cast<std::uint64_t>(lines) + 1, "XML declaration too long"));
    }
    if (eof) return prolog;  // unterminated: the parser reports it
    searchFrom = prolog.raw.size() > 1 ? prolog.raw.size() - 1 : 0;
    fill(prolog.raw.size() + 512);
  }
}

// What was read ahead beyond the declaration, then the rest of the input (or the error
// that ended the look-ahead).
class PrefixedSource final : public util::ByteSource {
 public:
  PrefixedSource(std::string_view prefix, std::optional<util::Error> readError, util::ByteSource& inner)
      : prefix_(prefix), readError_(std::move(readError)), inner_(inner) {}
  util::Result<std::size_t> Read(std::span<char> buf) override {
    if (prefix_.empty()) {
      if (readError_) return std::unexpected(*readError_);
      return inner_.Read(buf);
    }
    const std::size_t n = std::min(buf.size(), prefix_.size());
    std::memcpy(buf.data(), prefix_.data(), n);
    prefix_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view prefix_;
  std::optional<util::Error> readError_;
  util::ByteSource& inner_;
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

struct Session {
  Session(XML_Parser p, XmlHandler& h) : parser(p), handler(h) {}

  XML_Parser parser;
  XmlHandler& handler;
  std::uint64_t depth = 0;
  bool stopped = false;
  bool rootEnded = false;
  std::optional<util::Error> error;

  std::uint64_t line() const { return XML_GetCurrentLineNumber(parser); }
  void halt() {
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
  void fail(util::Error e) {
    error = std::move(e);
    halt();
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& s = *static_cast<Session*>(data);
  if (s.stopped) return;
  ++s.depth;
  if (auto st = s.handler.startElement(name, XmlAttrs(atts), s.line()); !st) s.fail(st.error());
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& s = *static_cast<Session*>(data);
  if (s.stopped) return;
  if (auto st = s.handler.endElement(name, s.line()); !st) return s.fail(st.error());
  if (--s.depth == 0) {
    // The document ends here; trailing bytes, well-formed or not, are never looked at.
    s.rootEnded = true;
    s.halt();
  }
}

void XMLCALL onChars(void* data, const XML_Char* text, int len) {
  auto& s = *static_cast<Session*>(data);
  if (s.stopped) return;
  if (auto st = s.handler.charData(std::string_view(text, static_cast<std::size_t>(len))); !st) s.fail(st.error());
}

// A document type declaration is where entities would be declared; refusing it at its
// start leaves nothing to expand and nothing external to load.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<Session*>(data);
  if (s.stopped) return;
  s.fail(syntaxError(s.line(), "DOCTYPE is not allowed"));
}

void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  auto& s = *static_cast<Session*>(data);
  if (s.stopped) return;
  s.fail(syntaxError(s.line(), "entity declarations are not allowed"));
}

}  // namespace

util::Status readXml(util::ByteSource& input, XmlHandler& handler, const CharsetHook& charset) {
  TRY(const Prolog prolog, readProlog(input));
  if (prolog.understood && prolog.version && *prolog.version != "1.0") {
    return util::Fail("xml: unsupported version " + util::Quote(*prolog.version) + "; only version 1.0 is supported");
  }

  PrefixedSource rest(std::string_view(prolog.raw).substr(prolog.declEnd), prolog.readError, input);
  util::ByteSource* source = &rest;
  std::unique_ptr<util::ByteSource> converted;
  if (prolog.understood && prolog.encoding && !equalsIgnoringAsciiCase(*prolog.encoding, "utf-8")) {
    const std::string& label = *prolog.encoding;
    auto opened = charset ? charset(label, rest) : util::Fail("unknown charset: " + label);
    if (!opened) return util::Fail("xml: opening charset " + util::Quote(label) + ": ", opened.error());
    converted = std::move(*opened);
    source = converted.get();
  }

  // The parser always reads UTF-8: a declared ISO-8859-1 document reaches it converted,
  // and its own reading of the declared encoding is overridden.
  ParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) return util::Fail("xml: cannot create parser");
  Session session(parser.get(), handler);
  XML_SetUserData(parser.get(), &session);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onChars);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  auto outcome = [&]() -> util::Status {
    if (session.rootEnded) return {};
    if (session.error) return std::unexpected(*session.error);
    const XML_Error code = XML_GetErrorCode(parser.get());
    const XML_LChar* reason = code == XML_ERROR_NONE ? nullptr : XML_ErrorString(code);
    return std::unexpected(syntaxError(session.line(), reason != nullptr ? reason : "no element found"));
  };

  if (prolog.declEnd > 0) {
    if (XML_Parse(parser.get(), prolog.raw.data(), static_cast<int>(prolog.declEnd), XML_FALSE) != XML_STATUS_OK) {
      return outcome();
    }
  }
  for (;;) {
    void* buf = XML_GetBuffer(parser.get(), static_cast<int>(kChunk));
    if (buf == nullptr) return util::Fail("xml: out of memory");
    TRY(const std::size_t n, source->Read(std::span<char>(static_cast<char*>(buf), kChunk)));
    const bool last = n == 0;
    if (XML_ParseBuffer(parser.get(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      return outcome();
    }
    if (session.rootEnded) return {};
    if (last) return outcome();
  }
}

}  // namespace mmonit
