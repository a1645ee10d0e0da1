#include "collector/startup.h"

namespace collector {

int Main(int, char**) { return 1; }

}  // namespace collector
