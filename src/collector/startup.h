// The collector's entry routine.
//
// Main() — runs start-up in its fixed order and then serves until the process ends.
#pragma once

namespace collector {

int Main(int argc, char** argv);

}  // namespace collector
