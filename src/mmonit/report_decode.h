// Decoding of a status report into the records of report.h.
//
// decodeReport() — reads the document from the source, chunk by chunk, into a fresh Monit;
//                  any syntax error, refused character set or malformed number anywhere in
//                  the document fails the whole report with the decoder's error.
//
// Elements and attributes are matched to fields by their exact local name (the part after
// a single "prefix:"), within the record of their parent; whatever matches no field is
// skipped with all it contains. Services count only as "service" children of a "services"
// element directly under the document element. A repeated record element fills the same
// record again, a repeated value keeps the last occurrence, and every icmp, port and unix
// element adds an entry.
#pragma once

#include "mmonit/report.h"
#include "util/error.h"
#include "util/stream.h"

namespace mmonit {

util::Result<Monit> decodeReport(util::ByteSource& body);

}  // namespace mmonit
