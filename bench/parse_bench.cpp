// Throughput of report parsing against expat alone, over the same bytes in the same run.
//
// The report is the 20-service document of make_report.py (real Monit 5.33 services,
// ISO-8859-1 declared as the agent sends it). The rows, fastest expected first:
//
//   ExpatBare          — XML_Parse over the whole document with no handlers: the ceiling.
//   ExpatEmptyHandlers — the same with empty start, end and character-data handlers.
//   ExpatLineNumbers   — the same, asking expat for the current line at every tag, as the
//                        wrapper does.
//   ReadXml            — the project's expat wrapper with a handler that does nothing:
//                        prolog look-ahead, ISO-8859-1 to UTF-8, 16 KiB pulls, DOCTYPE guard.
//   DecodeReport       — the wrapper plus the field tables and number parsing: a Monit record.
//   ParseEvents        — what the collector runs per report: decoding plus the samples.
//
// The "…/utf8" rows read the same document declared UTF-8, which the agent never sends; they
// show what the transcoding costs. The baseline calls expat directly on purpose: it is the
// yardstick, not part of the collector.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "mmonit/charset.h"
#include "mmonit/mmonit.h"
#include "mmonit/report_decode.h"
#include "mmonit/xml_stream.h"
#include "util/stream.h"

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& Report() {
  static const std::string doc = ReadFile(TRELVIK_BENCH_REPORT);
  return doc;
}

const std::string& ReportUtf8() {
  static const std::string doc = [] {
    std::string d = Report();
    const std::string from = "encoding=\"ISO-8859-1\"";
    if (const auto at = d.find(from); at != std::string::npos) d.replace(at, from.size(), "encoding=\"UTF-8\"");
    return d;
  }();
  return doc;
}

const std::string& Doc(const benchmark::State& state) { return state.range(0) == 0 ? Report() : ReportUtf8(); }

void Label(benchmark::State& state) {
  const std::string& doc = Doc(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.SetLabel(state.range(0) == 0 ? "iso-8859-1" : "utf-8");
}

void ExpatBare(benchmark::State& state) {
  const std::string& doc = Doc(state);
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    const auto st = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (st != XML_STATUS_OK) state.SkipWithError("expat refused the report");
    XML_ParserFree(p);
  }
  Label(state);
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoChars(void*, const XML_Char*, int) {}

void ExpatEmptyHandlers(benchmark::State& state) {
  const std::string& doc = Doc(state);
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoChars);
    const auto st = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (st != XML_STATUS_OK) state.SkipWithError("expat refused the report");
    XML_ParserFree(p);
  }
  Label(state);
}

// The empty handlers plus the line number the wrapper asks expat for at every tag (its
// errors name the line): expat counts lines by scanning the bytes since the last ask.
void XMLCALL LineStart(void* p, const XML_Char*, const XML_Char**) {
  benchmark::DoNotOptimize(XML_GetCurrentLineNumber(static_cast<XML_Parser>(p)));
}
void XMLCALL LineEnd(void* p, const XML_Char*) {
  benchmark::DoNotOptimize(XML_GetCurrentLineNumber(static_cast<XML_Parser>(p)));
}

void ExpatLineNumbers(benchmark::State& state) {
  const std::string& doc = Doc(state);
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_UseParserAsHandlerArg(p);
    XML_SetElementHandler(p, LineStart, LineEnd);
    XML_SetCharacterDataHandler(p, NoChars);
    const auto st = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (st != XML_STATUS_OK) state.SkipWithError("expat refused the report");
    XML_ParserFree(p);
  }
  Label(state);
}

class NoHandler final : public mmonit::XmlHandler {
 public:
  util::Status startElement(std::string_view, const mmonit::XmlAttrs&, std::uint64_t) override { return {}; }
  util::Status endElement(std::string_view, std::uint64_t) override { return {}; }
  util::Status charData(std::string_view) override { return {}; }
};

void ReadXml(benchmark::State& state) {
  const std::string& doc = Doc(state);
  NoHandler handler;
  for (auto _ : state) {
    util::StringSource src(doc);
    if (auto st = mmonit::readXml(src, handler, mmonit::openCharset); !st) {
      state.SkipWithError(st.error().text.c_str());
      break;
    }
  }
  Label(state);
}

void DecodeReport(benchmark::State& state) {
  const std::string& doc = Doc(state);
  for (auto _ : state) {
    util::StringSource src(doc);
    auto m = mmonit::decodeReport(src);
    if (!m) {
      state.SkipWithError(m.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  Label(state);
}

moduledb::Services KnownServices() {
  moduledb::Services known;
  std::istringstream names(ReadFile(TRELVIK_BENCH_KNOWN));
  std::uint64_t id = 1;
  for (std::string name; std::getline(names, name);) {
    if (!name.empty()) known[name] = moduledb::Service{id++, name};
  }
  return known;
}

void ParseEvents(benchmark::State& state) {
  const std::string& doc = Doc(state);
  // The live mount table stands in for /etc/mtab: it is only read.
  auto reader = mmonit::Reader::New(KnownServices(), "/proc/self/mounts");
  if (!reader) {
    state.SkipWithError(reader.error().text.c_str());
    return;
  }
  std::size_t samples = 0;
  for (auto _ : state) {
    util::StringSource src(doc);
    auto events = reader->ParseEvents(src);
    if (!events) {
      state.SkipWithError(events.error().text.c_str());
      break;
    }
    samples = events->samples.size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["samples"] = static_cast<double>(samples);
  Label(state);
}

}  // namespace

// Arg 0: the document as the agent sends it; 1: the same declared UTF-8.
BENCHMARK(ExpatBare)->Arg(0)->Arg(1);
BENCHMARK(ExpatEmptyHandlers)->Arg(0)->Arg(1);
BENCHMARK(ExpatLineNumbers)->Arg(0)->Arg(1);
BENCHMARK(ReadXml)->Arg(0)->Arg(1);
BENCHMARK(DecodeReport)->Arg(0)->Arg(1);
BENCHMARK(ParseEvents)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
