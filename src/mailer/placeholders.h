// Placeholder maps of an alert and the filling of "<key>" placeholders in a text.
//
// PlaceholderMap          — key (without brackets) to the text that replaces "<key>".
// formatDate()            — "Mar 05, 2024".
// formatTime()            — "03:07:09 PM" (12-hour clock, hour 0 shows as 12).
// formatDateTime()        — "Mar 05, 2024 03:07 PM".
// genServicePlaceholders()— the map of a service event; times in the host's local zone.
// genDiskPlaceholders()   — the map of a disk event; absent optional fields leave their key out.
// genAgentPlaceholders()  — the map of an alert about the agent: its time and the host name.
// DateTimeText()          — the "datetime" text of a time, as alert mail shows it.
// completeTemplate()      — replaces every "<key>" of the map in the text; other brackets stay.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/time.h"

namespace mailer {

using PlaceholderMap = std::map<std::string, std::string>;

std::string formatDate(const util::LocalTime& t);
std::string formatTime(const util::LocalTime& t);
std::string formatDateTime(const util::LocalTime& t);

PlaceholderMap genServicePlaceholders(std::string_view hostname, const moduledb::ServiceEvent& e);
PlaceholderMap genDiskPlaceholders(std::string_view hostname, const moduledb::DiskEvent& e);
PlaceholderMap genAgentPlaceholders(std::string_view hostname, std::uint64_t time);
std::string DateTimeText(std::uint64_t time);

std::string completeTemplate(std::string_view text, const PlaceholderMap& values);

}  // namespace mailer
