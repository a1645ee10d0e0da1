/*
 * Streams database records as one-line text for GoogleTest, which finds PrintTo by
 * argument-dependent lookup, so the overloads have to live in the namespace of the record types.
 */
#include "support/records.h"

#include <optional>

namespace moduledb {

namespace {
template <class T>
void printOptional(std::ostream* os, const char* name, const std::optional<T>& v) {
  *os << " " << name << "=";
  // The test comes first because dereferencing an empty optional is undefined. An empty FsSize
  // adds " FsSize=absent"; the leading space parts it from the field before.
  if (v) {
    *os << *v;
  } else {
    *os << "absent";
  }
}
}  // namespace

void PrintTo(const Service& s, std::ostream* os) { *os << "{Id " << s.Id << ", Label \"" << s.Label << "\"}"; }

void PrintTo(const DiskEvent& e, std::ostream* os) {
  *os << "DiskEvent{Time=" << e.Time << " Name=" << e.Name.value << " Device=" << e.Device;
  printOptional(os, "MountPoint", e.MountPoint);
  printOptional(os, "FsSize", e.FsSize);
  printOptional(os, "UsedSize", e.UsedSize);
  printOptional(os, "InodesNum", e.InodesNum);
  printOptional(os, "UsedInodes", e.UsedInodes);
  *os << "}";
}

void PrintTo(const ServiceEvent& e, std::ostream* os) {
  *os << "ServiceEvent{Time=" << e.Time << " ServiceId=" << e.ServiceId << " Name=" << e.Name.value
      << " ServiceName=" << e.ServiceName << "}";
}

void PrintTo(const SysStatEvent& e, std::ostream* os) {
  *os << "SysStatEvent{Time=" << e.Time << " Type=" << e.Type.value << " Value=" << e.Value;
  printOptional(os, "ServiceId", e.ServiceId);
  *os << "}";
}

}  // namespace moduledb
