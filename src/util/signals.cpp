/*
 * Adds signals to the calling thread's mask or takes them out, through one helper that gathers
 * them in a set; signals not listed keep their state.
 */
#include "util/signals.h"

#include <pthread.h>
#include <signal.h>

namespace util {

namespace {

void Change(int how, std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(how, &set, nullptr);  // fails only for an invalid `how`
}

}  // namespace

void BlockSignals(std::span<const int> signals) { Change(SIG_BLOCK, signals); }
void UnblockSignals(std::span<const int> signals) { Change(SIG_UNBLOCK, signals); }

}  // namespace util
