#include <malloc.h>

#include "collector/startup.h"

int main(int argc, char** argv) {
  // Reports are parsed on several worker threads, and glibc would give them up to eight
  // malloc arenas per CPU, each holding on to its own free memory: with many reports parsed
  // at once that slack, not the reports, set the peak. Two arenas keep contention low.
  mallopt(M_ARENA_MAX, 2);
  return collector::Main(argc, argv);
}
