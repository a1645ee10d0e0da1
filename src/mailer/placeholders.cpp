#include "mailer/placeholders.h"

#include <fmt/format.h>

#include <cstdint>

namespace mailer {

namespace {

int hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }
const char* meridiem(int hour) { return hour < 12 ? "AM" : "PM"; }

// Keys every alert carries: the event time in three forms and the host name.
PlaceholderMap commonPlaceholders(std::string_view hostname, std::uint64_t time) {
  // Times come from the agent as unsigned seconds; the conversion keeps the bits, and a
  // value the C library cannot break down comes back as the epoch.
  const util::LocalTime t = util::ToLocal(static_cast<std::int64_t>(time));
  return {
      {"date", formatDate(t)},
      {"time", formatTime(t)},
      {"datetime", formatDateTime(t)},
      {"hostname", std::string(hostname)},
  };
}

}  // namespace

std::string formatDate(const util::LocalTime& t) {
  return fmt::format("{} {:02}, {:04}", util::MonthAbbrev(t.month), t.day, t.year);
}

std::string formatTime(const util::LocalTime& t) {
  return fmt::format("{:02}:{:02}:{:02} {}", hour12(t.hour), t.minute, t.second, meridiem(t.hour));
}

std::string formatDateTime(const util::LocalTime& t) {
  return fmt::format("{} {:02}:{:02} {}", formatDate(t), hour12(t.hour), t.minute, meridiem(t.hour));
}

PlaceholderMap genServicePlaceholders(std::string_view hostname, const moduledb::ServiceEvent& e) {
  PlaceholderMap m = commonPlaceholders(hostname, e.Time);
  m["service_name"] = e.ServiceName;
  return m;
}

PlaceholderMap genDiskPlaceholders(std::string_view hostname, const moduledb::DiskEvent& e) {
  PlaceholderMap m = commonPlaceholders(hostname, e.Time);
  m["device"] = e.Device;
  if (e.MountPoint) m["mount_point"] = *e.MountPoint;
  if (e.FsSize) m["fs_size"] = std::to_string(*e.FsSize);
  if (e.UsedSize) m["used_size"] = std::to_string(*e.UsedSize);
  if (e.InodesNum) m["inodes_num"] = std::to_string(*e.InodesNum);
  if (e.UsedInodes) m["used_inodes"] = std::to_string(*e.UsedInodes);
  return m;
}

PlaceholderMap genAgentPlaceholders(std::string_view hostname, std::uint64_t time) {
  return commonPlaceholders(hostname, time);
}

std::string DateTimeText(std::uint64_t time) { return formatDateTime(util::ToLocal(static_cast<std::int64_t>(time))); }

std::string completeTemplate(std::string_view text, const PlaceholderMap& values) {
  std::string current(text);
  // One key after the other, in the map's (alphabetical) order; each pass scans the
  // text left to right and never rescans what it has just inserted.
  for (const auto& [key, value] : values) {
    const std::string placeholder = "<" + key + ">";
    std::string next;
    next.reserve(current.size());
    std::size_t from = 0;
    for (std::size_t at = current.find(placeholder); at != std::string::npos; at = current.find(placeholder, from)) {
      next.append(current, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    next.append(current, from, std::string::npos);
    current = std::move(next);
  }
  return current;
}

}  // namespace mailer
