// A posted status report, as Reader::ParseEvents sees it behind the HTTPS endpoint: the
// whole body at once and the same body in small pieces must give the same answer.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mmonit/mmonit.h"

namespace {

// Known services and a mount table that match the names in the seed reports; lock files
// nobody holds and an empty process directory, so no probe reaches a host file.
struct Setup {
  // Declared first, so the directory exists before the constructor body fills it and is removed
  // only after the reader is destroyed.
  fuzz::TempDir dir;
  // Held by pointer because the reader can be made only once the constructor has written its
  // files.
  std::unique_ptr<mmonit::Reader> reader;

  Setup() {
    fuzz::QuietLog();
    std::filesystem::create_directories(dir.File("proc"));
    std::string mtab;
    // The names lack their leading slash so that they can be appended to the scratch path; the
    // table line puts it back. "dev/vda" gives the device /dev/vda, mounted on mnt/dev/vda inside
    // the scratch directory.
    for (const char* dev : {"dev/vda", "dev/sda1", "rootfs"}) {
      const std::string mount = dir.File("mnt/") + dev;
      std::filesystem::create_directories(mount);
      mtab += std::string("/") + dev + " " + mount + " ext4 rw 0 0\n";
    }
    write("mtab", mtab);
    mmonit::MaintenancePaths paths{write("installer.lock", ""), write("backup.lock", ""), write("dpkg.lock", ""),
                                   dir.File("proc")};
    // checkEvents requires service ids from 7 to 10, so a service added here with another id needs
    // that range changed as well.
    moduledb::Services services{{"sleeper", {7, "Sleeping process"}},
                                {"unreachable", {8, "Remote web server"}},
                                {"nginx", {9, "Web server"}},
                                {"web1", {10, "Web host"}}};
    auto r = mmonit::Reader::New(std::move(services), dir.File("mtab"), std::move(paths));
    fuzz::Require(r.has_value(), "the reader can be made");
    reader = std::make_unique<mmonit::Reader>(std::move(*r));
  }

  // Returns the path, so a file can be created in the same expression that passes its name on.
  std::string write(std::string_view name, std::string_view content) {
    const std::string path = dir.File(name);
    FILE* f = std::fopen(path.c_str(), "w");
    fuzz::Require(f != nullptr, "a scratch file can be written");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }
};

// NaN is unequal even to itself; without the second test, a sample holding NaN in both readings
// would be reported as a difference.
bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Sizes that the report lacks are measured on the mount point, a scratch directory whose free
// space moves while the fuzzer runs: of those only their presence must agree.
bool sameDisk(const std::optional<moduledb::DiskEvent>& a, const std::optional<moduledb::DiskEvent>& b) {
  if (!a || !b) return !a && !b;
  moduledb::DiskEvent x = *a;
  moduledb::DiskEvent y = *b;
  if (x.FsSize.has_value() != y.FsSize.has_value() || x.UsedSize.has_value() != y.UsedSize.has_value()) return false;
  // With the sizes made equal in the copies, the comparison below covers the remaining fields
  // only.
  x.FsSize = y.FsSize;
  x.UsedSize = y.UsedSize;
  return x == y;
}

// Samples are compared in order and field by field, because Value needs sameFloat. The counts are
// compared first, which keeps the index within both lists.
bool sameEvents(const mmonit::Events& a, const mmonit::Events& b) {
  if (!sameDisk(a.disk, b.disk) || a.service != b.service || a.samples.size() != b.samples.size()) return false;
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    const auto& x = a.samples[i];
    const auto& y = b.samples[i];
    if (x.Time != y.Time || x.Type != y.Type || x.ServiceId != y.ServiceId || !sameFloat(x.Value, y.Value))
      return false;
  }
  return true;
}

void checkEvents(const mmonit::Events& ev, std::string_view input) {
  namespace names = moduledb::names;
  for (const auto& s : ev.samples) {
    fuzz::Require(s.Type == names::kCpuUsage || s.Type == names::kMainmemUsage, "a sample has a known type", input);
  }
  if (ev.disk) {
    const auto& n = ev.disk->Name;
    fuzz::Require(
        n == names::kRateExcess || n == names::kBackToNormal || n == names::kMounted || n == names::kUnmounted,
        "a disk event has a known name", input);
    fuzz::Require(ev.disk->Device.starts_with('/'), "a disk event's device starts with a slash", input);
  }
  if (ev.service) {
    const auto& n = ev.service->Name;
    fuzz::Require(n == names::kNonwork || n == names::kTimeout || n == names::kRecoverWork,
                  "a service event has a known name", input);
    fuzz::Require(ev.service->ServiceId >= 7 && ev.service->ServiceId <= 10, "a service event names a known service",
                  input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first run and kept for the whole process, so all inputs go through the same
  // reader.
  static Setup setup;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  util::StringSource whole(input);
  const auto a = setup.reader->ParseEvents(whole);
  // A new source starts its cycle of sizes afresh, so an input is cut at the same places on every
  // run: after 1, 3, 6 and 11 bytes, and so on, given a large enough buffer.
  fuzz::PieceSource pieces(input);
  const auto b = setup.reader->ParseEvents(pieces);

  // This must come first: the branches below look at b's events or b's error according to a alone,
  // which is valid only when both succeeded or both failed.
  fuzz::Require(a.has_value() == b.has_value(),
                std::string("whole and piecewise reading agree on success: ") + (a ? "ok" : a.error().text) + " | " +
                    (b ? "ok" : b.error().text),
                input);
  if (a) {
    fuzz::Require(sameEvents(*a, *b), "whole and piecewise reading give the same events", input);
    // Checking one result is enough, as sameEvents has just matched the other to it.
    checkEvents(*a, input);
  } else {
    fuzz::Require(!a.error().text.empty(), "a refused report has an error text", input);
    fuzz::Require(a.error() == b.error(),
                  "whole and piecewise reading give the same error: " + a.error().text + " | " + b.error().text, input);
  }
  return 0;
}
