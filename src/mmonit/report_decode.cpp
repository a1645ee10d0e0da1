/*
 * Turns the XML events of one report into a filled Monit without building a tree. readXml() drives
 * a Builder: at a start tag the Builder asks the parent's Target, for a record through its
 * childOf() table, where the content goes, and pushes the answer on a stack; the end tag pops it
 * and, for a plain value, parses the collected text into the field. Targets hold raw pointers into
 * the Monit being built, so that object must stay in place until reading ends. Elements with no
 * field are tracked by depth alone and never reach the stack.
 */
#include "mmonit/report_decode.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mmonit/charset.h"
#include "mmonit/numbers.h"
#include "mmonit/xml_stream.h"

namespace mmonit {

namespace {

// Where the content of an element goes: a record (its children are looked up in that
// record's fields), the list of services, a plain value, or nowhere.
struct Target;

// A record with its type erased, so that one stack can hold records of different types. The two
// functions cast the pointer back, so all three members must come from the same R; ref() sees to
// that. A function pointer may return the still incomplete Target, which is why the forward
// declaration is enough here.
struct RecordRef {
  void* record;
  Target (*child)(void* record, std::string_view name);
  void (*attr)(void* record, std::string_view name, std::string_view value);
};

// Kept apart from RecordRef because a list has no field table: childFor() accepts "service" and
// nothing else, and attributes and text on the element are dropped.
struct ServiceList {
  std::vector<Service>* list;
};

// The answer of a table for a name it does not know. startElement() turns it into a skip count, so
// it is never pushed on the stack.
struct Skip {};

// The pointer type selects the parser in store(), so a field's declared type decides how its text
// is read. A field of a type not listed here does not compile as a target until an alternative and
// its case in store() are added.
struct Target {
  using Value = std::variant<Skip, RecordRef, ServiceList, std::int64_t*, std::uint64_t*, std::uint32_t*, float*,
                             double*, std::string*>;
  template <class T>
  Target(T x) : v(x) {}  // NOLINT: every alternative converts implicitly by design
  Value v;
};

// The field tables, one per record: XML name to field.
Target childOf(Monit&, std::string_view);
// These declarations must stay above ref(): its call is resolved among the overloads visible
// there, and argument-dependent lookup does not search an unnamed namespace. A new record type
// needs its line here as well as its table below.
Target childOf(Server&, std::string_view);
Target childOf(Platform&, std::string_view);
Target childOf(Service&, std::string_view);
Target childOf(Every&, std::string_view);
Target childOf(Block&, std::string_view);
Target childOf(Inode&, std::string_view);
Target childOf(ServiceTime&, std::string_view);
Target childOf(ProcessMemory&, std::string_view);
Target childOf(ProcessCPU&, std::string_view);
Target childOf(ProcessFDs&, std::string_view);
Target childOf(Limit&, std::string_view);
Target childOf(IO&, std::string_view);
Target childOf(Counter&, std::string_view);
Target childOf(Icmp&, std::string_view);
Target childOf(Port&, std::string_view);
Target childOf(Certificate&, std::string_view);
Target childOf(Unix&, std::string_view);
Target childOf(System&, std::string_view);
Target childOf(Load&, std::string_view);
Target childOf(SystemCPU&, std::string_view);
Target childOf(SystemMem&, std::string_view);
Target childOf(SystemSwap&, std::string_view);
Target childOf(Event&, std::string_view);

// Fallback for records that take no attributes. A non-template overload for the exact record type
// wins over it, but must be declared above ref(); placed below, it would be passed over silently
// and its attributes lost.
template <class R>
void attrOf(R&, std::string_view, std::string_view) {}

void attrOf(Monit& m, std::string_view name, std::string_view value) {
  if (name == "id") m.ID = value;
  else if (name == "incarnation") m.Incarnation = value;
  else if (name == "version") m.Version = value;
}

// The name of a service is read from the attribute alone; a child element called "name" has no
// entry in the service table and is skipped.
void attrOf(Service& s, std::string_view name, std::string_view value) {
  if (name == "name") s.Name = value;
}

template <class R>
RecordRef ref(R& r) {
  // Lambdas without captures convert to plain function pointers, so the record's type survives in
  // the code of the lambdas and not in the RecordRef.
  return RecordRef{&r, [](void* p, std::string_view n) -> Target { return childOf(*static_cast<R*>(p), n); },
                   [](void* p, std::string_view n, std::string_view v) { attrOf(*static_cast<R*>(p), n, v); }};
}

// A record element fills the record in place; an optional one comes into being first.
template <class R>
Target rec(R& r) {
  return ref(r);
}
template <class R>
Target rec(std::optional<R>& o) {
  // An existing record is kept, so a second occurrence of the element adds to what the first one
  // filled instead of wiping it.
  if (!o) o.emplace();
  return ref(*o);
}
// Every occurrence of a list element is a new entry.
template <class R>
Target add(std::vector<R>& v) {
  // Growing the vector may move its earlier entries and leave pointers to them dangling. That does
  // no harm here: a sibling's end tag has already popped its Target, and the stack holds just the
  // ancestors of the new entry, which do not live in this vector.
  return ref(v.emplace_back());
}
// An optional value is present, as zero, as soon as its element occurs.
template <class T>
T* opt(std::optional<T>& o) {
  if (!o) o.emplace();
  return &*o;
}

Target childOf(Monit& m, std::string_view n) {
  if (n == "server") return rec(m.Server);
  if (n == "platform") return rec(m.Platform);
  if (n == "services") return ServiceList{&m.Services};
  if (n == "event") return rec(m.Event);
  return Skip{};
}

Target childOf(Server& s, std::string_view n) {
  if (n == "uptime") return &s.Uptime;
  if (n == "poll") return &s.Poll;
  if (n == "startdelay") return &s.StartDelay;
  if (n == "localhostname") return &s.LocalHostname;
  if (n == "controlfile") return &s.ControlFile;
  return Skip{};
}

Target childOf(Platform& p, std::string_view n) {
  if (n == "name") return &p.Name;
  if (n == "release") return &p.Release;
  if (n == "version") return &p.Version;
  if (n == "machine") return &p.Machine;
  if (n == "cpu") return &p.CPU;
  if (n == "memory") return &p.Memory;
  if (n == "swap") return &p.Swap;
  return Skip{};
}

// One table serves services of all types. Fields reached through opt() or an optional record stay
// empty when their element is absent, so absent can be told from zero; fields taken by plain
// address cannot show that difference.
Target childOf(Service& s, std::string_view n) {
  if (n == "type") return &s.Type;
  if (n == "collected_sec") return &s.CollectedSec;
  if (n == "collected_usec") return &s.CollectedUsec;
  if (n == "status") return &s.Status;
  if (n == "status_hint") return &s.StatusHint;
  if (n == "monitor") return &s.Monitor;
  if (n == "monitormode") return &s.MonitorMode;
  if (n == "onreboot") return &s.OnReboot;
  if (n == "pendingaction") return &s.PendingAction;
  if (n == "every") return rec(s.Every);
  if (n == "fstype") return opt(s.FsType);
  if (n == "fsflags") return opt(s.FsFlags);
  if (n == "mode") return opt(s.Mode);
  if (n == "uid") return opt(s.Uid);
  if (n == "gid") return opt(s.Gid);
  if (n == "block") return rec(s.Block);
  if (n == "inode") return rec(s.Inode);
  if (n == "servicetime") return rec(s.ServiceTimes);
  if (n == "pid") return opt(s.Pid);
  if (n == "ppid") return opt(s.PPid);
  if (n == "euid") return opt(s.EUid);
  if (n == "uptime") return opt(s.ProcessUptime);
  if (n == "threads") return opt(s.Threads);
  if (n == "children") return opt(s.Children);
  if (n == "memory") return rec(s.ProcessMemory);
  if (n == "cpu") return rec(s.ProcessCPU);
  if (n == "filedescriptors") return rec(s.ProcessFDs);
  if (n == "read") return rec(s.ReadIO);
  if (n == "write") return rec(s.WriteIO);
  // Even an element with no content, such as <icmp/>, appends an entry, left at its defaults.
  if (n == "icmp") return add(s.Icmp);
  if (n == "port") return add(s.Port);
  if (n == "unix") return add(s.Unix);
  if (n == "system") return rec(s.System);
  return Skip{};
}

Target childOf(Every& e, std::string_view n) {
  if (n == "type") return &e.Type;
  if (n == "counter") return opt(e.Counter);
  if (n == "number") return opt(e.Number);
  if (n == "cron") return opt(e.Cron);
  return Skip{};
}

Target childOf(Block& b, std::string_view n) {
  if (n == "percent") return &b.Percent;
  if (n == "usage") return &b.Usage;
  if (n == "total") return &b.Total;
  return Skip{};
}

Target childOf(Inode& i, std::string_view n) {
  if (n == "percent") return &i.Percent;
  if (n == "usage") return &i.Usage;
  if (n == "total") return &i.Total;
  return Skip{};
}

Target childOf(ServiceTime& t, std::string_view n) {
  if (n == "read") return &t.Read;
  if (n == "write") return &t.Write;
  if (n == "wait") return &t.Wait;
  if (n == "run") return &t.Run;
  return Skip{};
}

Target childOf(ProcessMemory& m, std::string_view n) {
  if (n == "percent") return &m.Percent;
  if (n == "percenttotal") return &m.PercentTotal;
  if (n == "kilobyte") return &m.Kilobyte;
  if (n == "kilobytetotal") return &m.KilobyteTotal;
  return Skip{};
}

Target childOf(ProcessCPU& c, std::string_view n) {
  if (n == "percent") return &c.Percent;
  if (n == "percenttotal") return &c.PercentTotal;
  return Skip{};
}

Target childOf(ProcessFDs& f, std::string_view n) {
  if (n == "open") return &f.Open;
  if (n == "opentotal") return &f.OpenTotal;
  if (n == "limit") return rec(f.Limit);
  return Skip{};
}

Target childOf(Limit& l, std::string_view n) {
  if (n == "soft") return &l.Soft;
  if (n == "hard") return &l.Hard;
  return Skip{};
}

Target childOf(IO& io, std::string_view n) {
  // The two byte counters are separate records; nothing here merges them or prefers one.
  if (n == "bytesgeneric") return rec(io.BytesGeneric);
  if (n == "bytes") return rec(io.Bytes);
  if (n == "operations") return rec(io.Operations);
  return Skip{};
}

Target childOf(Counter& c, std::string_view n) {
  if (n == "count") return &c.Count;
  if (n == "total") return &c.Total;
  return Skip{};
}

Target childOf(Icmp& i, std::string_view n) {
  if (n == "type") return &i.Type;
  if (n == "responsetime") return &i.ResponseTime;
  return Skip{};
}

Target childOf(Port& p, std::string_view n) {
  if (n == "hostname") return &p.Hostname;
  if (n == "portnumber") return &p.PortNumber;
  if (n == "request") return &p.Request;
  if (n == "protocol") return &p.Protocol;
  if (n == "type") return &p.Type;
  if (n == "responsetime") return &p.ResponseTime;
  if (n == "certificate") return rec(p.Certificate);
  return Skip{};
}

Target childOf(Certificate& c, std::string_view n) {
  if (n == "valid") return &c.Valid;
  return Skip{};
}

Target childOf(Unix& u, std::string_view n) {
  if (n == "path") return &u.Path;
  if (n == "protocol") return &u.Protocol;
  if (n == "responsetime") return &u.ResponseTime;
  return Skip{};
}

// Under "system", "cpu" and "memory" are the whole machine's, not a process's.
Target childOf(System& s, std::string_view n) {
  if (n == "load") return rec(s.Load);
  if (n == "cpu") return rec(s.CPU);
  if (n == "memory") return rec(s.Memory);
  if (n == "swap") return rec(s.Swap);
  return Skip{};
}

Target childOf(Load& l, std::string_view n) {
  if (n == "avg01") return &l.Avg01;
  if (n == "avg05") return &l.Avg05;
  if (n == "avg15") return &l.Avg15;
  return Skip{};
}

Target childOf(SystemCPU& c, std::string_view n) {
  if (n == "user") return &c.User;
  if (n == "system") return &c.System;
  if (n == "nice") return &c.Nice;
  if (n == "wait") return &c.Wait;
  if (n == "hardirq") return &c.Hardirq;
  if (n == "softirq") return &c.Softirq;
  if (n == "steal") return &c.Steal;
  if (n == "guest") return &c.Guest;
  if (n == "guestnice") return &c.GuestNice;
  return Skip{};
}

Target childOf(SystemMem& m, std::string_view n) {
  if (n == "percent") return &m.Percent;
  if (n == "kilobyte") return &m.Kilobyte;
  return Skip{};
}

Target childOf(SystemSwap& s, std::string_view n) {
  if (n == "percent") return &s.Percent;
  if (n == "kilobyte") return &s.Kilobyte;
  return Skip{};
}

Target childOf(Event& e, std::string_view n) {
  if (n == "collected_sec") return &e.CollectedSec;
  if (n == "collected_usec") return &e.CollectedUsec;
  // Here "service" is a plain value of the event. It adds nothing to the list of services, which
  // grows only under a ServiceList parent.
  if (n == "service") return &e.Service;
  if (n == "type") return &e.Type;
  if (n == "id") return &e.Id;
  if (n == "state") return &e.State;
  if (n == "action") return &e.Action;
  if (n == "message") return &e.Message;
  return Skip{};
}

// "prefix:local" is matched by its local part; names with no colon, or with more than one,
// or with an empty side, are matched whole.
std::string_view localName(std::string_view name) {
  const std::size_t colon = name.find(':');
  // "m:uptime" gives "uptime", while ":uptime", "uptime:" and "a:b:uptime" come back unchanged and
  // so match no field.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  if (name.find(':', colon + 1) != std::string_view::npos) return name;
  return name.substr(colon + 1);
}

// Gathers the call operators of several lambdas into one overload set, so that std::visit picks
// the lambda by the type of the alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Relies on readXml() for balanced tags and for stopping at the first error returned. The stack is
// empty only before the document element starts and after it ends.
class Builder final : public XmlHandler {
 public:
  explicit Builder(Monit& monit) : monit_(monit) {}

  util::Status startElement(std::string_view name, const XmlAttrs& attrs, std::uint64_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return {};
    }
    // The document element is taken as the Monit record whatever its name; names are matched from
    // its children on.
    Target next = frames_.empty() ? Target(ref(monit_)) : childFor(frames_.back(), localName(name));
    if (std::holds_alternative<Skip>(next.v)) {
      // Counts the skipped element itself. For <x><y/></x> with x unknown the count runs 1, 2, 1,
      // 0, and matching resumes after the end tag of x.
      skipDepth_ = 1;
      return {};
    }
    if (const auto* r = std::get_if<RecordRef>(&next.v)) {
      attrs.forEach([&](std::string_view n, std::string_view v) { r->attr(r->record, localName(n), v); });
    } else if (!std::holds_alternative<ServiceList>(next.v)) {
      // One buffer is enough because no other value can open inside a plain value: its child
      // elements are skipped and never get here.
      text_.clear();
    }
    frames_.push_back(next);
    return {};
  }

  util::Status endElement(std::string_view name, std::uint64_t line) override {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return {};
    }
    // Copied because the pop destroys the stack's entry. The stack cannot be empty here, since
    // each end tag outside a skipped element matches a start tag that pushed.
    const Target done = frames_.back();
    frames_.pop_back();
    // Parsing waits for the end tag because the text may arrive in pieces: "12" and "34" must be
    // read as 1234. The line in the error is therefore that of the end tag.
    auto stored = store(done);
    if (!stored) {
      return util::Fail("xml: element <" + std::string(name) + "> on line " + std::to_string(line) + ": " +
                        stored.error().text);
    }
    return {};
  }

  util::Status charData(std::string_view text) override {
    // Drops the white space between the children of a record or list, which would otherwise pile
    // up in the buffer.
    if (skipDepth_ > 0 || frames_.empty() || !isValue(frames_.back())) return {};
    text_.append(text);
    return {};
  }

 private:
  // Defined by exclusion: a new alternative of Target that is not a plain value must be added
  // here, or its text would be collected.
  static bool isValue(const Target& t) {
    return !std::holds_alternative<RecordRef>(t.v) && !std::holds_alternative<ServiceList>(t.v) &&
           !std::holds_alternative<Skip>(t.v);
  }

  // Children of a plain value are skipped; its own text around them still counts.
  static Target childFor(const Target& parent, std::string_view name) {
    // Under a plain value the answer is Skip, so <pid>1<x>5</x>2</pid> collects "12".
    if (const auto* r = std::get_if<RecordRef>(&parent.v)) return r->child(r->record, name);
    if (const auto* s = std::get_if<ServiceList>(&parent.v)) {
      if (name == "service") return add(*s->list);
    }
    return Skip{};
  }

  util::Status store(const Target& t) {
    // Writes the field only after a successful parse; a failure leaves it as it was and passes the
    // parser's error up.
    auto assign = [](auto* field, auto parsed) -> util::Status {
      if (!parsed) return std::unexpected(parsed.error());
      *field = *parsed;
      return {};
    };
    return std::visit(Overloaded{
                          [](Skip) -> util::Status { return {}; },
                          [](RecordRef) -> util::Status { return {}; },
                          [](ServiceList) -> util::Status { return {}; },
                          [&](std::int64_t* f) { return assign(f, parseInt64(text_)); },
                          [&](std::uint64_t* f) { return assign(f, parseUint64(text_)); },
                          [&](std::uint32_t* f) { return assign(f, parseUint32(text_)); },
                          [&](float* f) { return assign(f, parseFloat32(text_)); },
                          [&](double* f) { return assign(f, parseFloat64(text_)); },
                          [&](std::string* f) -> util::Status {
                            *f = text_;
                            // Strings are stored exactly as collected, surrounding white space
                            // included.
                            return {};
                          },
                      },
                      t.v);
  }

  Monit& monit_;
  std::vector<Target> frames_;   // open elements that fill something; as deep as the records
  std::uint64_t skipDepth_ = 0;  // open elements inside a skipped one, itself included
  std::string text_;             // character data of the open plain value
};

}  // namespace

// The Monit is local, and the Builder refers to it, so it is declared first. When reading fails,
// the partly filled record is dropped and the caller gets just the error.
util::Result<Monit> decodeReport(util::ByteSource& body) {
  Monit monit;
  Builder builder(monit);
  TRY_STATUS(readXml(body, builder, openCharset));
  return monit;
}

}  // namespace mmonit
