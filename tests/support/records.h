// Readable GoogleTest failure messages for the module database's records.
#pragma once

#include <ostream>

#include "records/records.h"

namespace moduledb {

void PrintTo(const Service& s, std::ostream* os);
void PrintTo(const DiskEvent& e, std::ostream* os);
void PrintTo(const ServiceEvent& e, std::ostream* os);
void PrintTo(const SysStatEvent& e, std::ostream* os);
template <class Tag>
void PrintTo(const NameText<Tag>& n, std::ostream* os) {
  *os << n.value;
}

}  // namespace moduledb
