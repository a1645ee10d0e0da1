// The one wrapper of expat: a strict, streaming reader of one XML document.
//
// XmlAttrs    — the attributes of one start tag, as name/value pairs in document order.
// XmlHandler  — receives start tags, end tags and character data; an error it returns
//               stops the reading and becomes its result.
// CharsetHook — called with the label of a declared encoding other than UTF-8 and the rest
//               of the input; returns the source to go on reading from, or an error.
// readXml()   — reads a document chunk by chunk until its document element ends.
//
// The reader is safe for input from anywhere: a DOCTYPE is refused, so no entity other than
// the five predefined ones and character references can ever be expanded and nothing is
// loaded from outside. Syntax errors read "XML syntax error on line N: <reason>".
// Whatever follows the end of the document element is not examined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/stream.h"

namespace mmonit {

class XmlAttrs {
 public:
  explicit XmlAttrs(const char** pairs) : pairs_(pairs) {}

  // Calls fn(name, value) for every attribute.
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const char** p = pairs_; p != nullptr && *p != nullptr; p += 2)
      fn(std::string_view(p[0]), std::string_view(p[1]));
  }

 private:
  const char** pairs_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual util::Status startElement(std::string_view name, const XmlAttrs& attrs, std::uint64_t line) = 0;
  virtual util::Status endElement(std::string_view name, std::uint64_t line) = 0;
  // Character data may arrive in several pieces; CDATA sections come as plain text.
  virtual util::Status charData(std::string_view text) = 0;
};

using CharsetHook =
    std::function<util::Result<std::unique_ptr<util::ByteSource>>(std::string_view label, util::ByteSource& rest)>;

util::Status readXml(util::ByteSource& input, XmlHandler& handler, const CharsetHook& charset);

}  // namespace mmonit
