// The event loop and its workers
// ==============================
//
// Threads. One thread, the one that calls run(), runs the io_context: every socket, timer
// and signal of the process is waited on there, and nothing on it may block. Work that
// blocks (a report's decoding, SQLite, the maintenance probes) runs on a bounded pool
// of worker threads, in the order it was handed over. Whatever the loop owns (the scheduled
// tasks and their timers, the signal actions, the counters of a stop) is touched on the loop
// thread only; a worker hands its result back by posting to the loop.
//
// Scheduled tasks. Each task lives in one list entry together with its timer and its last
// delay. Most run on a worker; one scheduled with scheduleOnLoop() runs on the loop thread
// itself (short work that must show the loop still turns: the systemd watchdog). Only the loop adds, arms and erases
// entries; a list keeps every entry where it is, so the worker running a task touches its entry while the loop appends
// others. A task that returns no delay is erased once it is back on the loop; one that throws is logged and armed again
// after its last delay (at least kRetryDelay, so that a task that fails at once cannot fill the log), since the
// agent-silence watch must not end for good because one check failed.
//
// Signals. onSignal() adds the signal to one signal_set before run(); run() unblocks the
// handled signals in its own thread, where the set's handler takes them. The start-up code
// blocks them early, so that one arriving before run() waits instead of ending the process.
//
// Stop. Until a stop begins, a work guard keeps run() going even while nothing is pending.
// stop() posts to the loop: the guard goes, the onStop() actions run (the HTTPS server
// closes its acceptor and drops waiting connections), signals and task timers are cancelled
// and the drain timer is armed. Work that a stop waits for is counted by hold()/release()
// (each connection, each task on a worker); when the count reaches zero the drain timer is
// cancelled, the loop runs out of work and run() returns. If the drain limit passes first,
// the loop stops anyway and drained() says so.

#include "collector/event_loop.h"

#include <boost/asio.hpp>
#include <exception>
#include <list>
#include <unordered_map>
#include <vector>

#include "collector/cancel_quietly.h"
#include "util/log.h"
#include "util/sys.h"

namespace collector {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

namespace {

// The shortest wait before a task that threw runs again.
constexpr milliseconds kRetryDelay{1000};

// One scheduled task, its timer and the delay it was last armed with.
struct Scheduled {
  Scheduled(asio::io_context& ioc, EventLoop::Task t, bool loop) : task(std::move(t)), timer(ioc), onLoop(loop) {}
  EventLoop::Task task;
  asio::steady_timer timer;
  milliseconds delay{0};
  bool onLoop;  // runs on the loop thread itself, not on a worker
};

// What a task that threw is logged with.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct EventLoop::Impl {
  Impl(std::size_t workerCount, milliseconds drainLimit) : drain(drainLimit), pool(workerCount) {}
  ~Impl() {
    // Jobs still on a worker (after an undrained stop) end before the tasks, timers and
    // the io_context they post back to go.
    pool.join();
  }

  void add(milliseconds first, Task task, bool onLoop);
  void arm(std::list<Scheduled>::iterator entry, milliseconds delay);
  void runTask(std::list<Scheduled>::iterator entry);
  void taskDone(std::list<Scheduled>::iterator entry, std::optional<milliseconds> next, bool failed);
  void waitForSignal();
  void beginStop();
  void finishIfDrained();

  milliseconds drain;
  std::size_t held = 0;
  bool stopping = false;
  bool drained = true;
  std::string failure;
  std::unordered_map<int, std::function<void()>> signalActions;
  std::vector<std::function<void()>> stopActions;

  asio::io_context ioc{1};
  // Until a stop begins, run() goes on even while nothing is pending on the loop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> untilStop{ioc.get_executor()};
  asio::signal_set signals{ioc};
  asio::steady_timer drainTimer{ioc};
  std::list<Scheduled> tasks;
  // Last: joined first (above), while everything a job may touch still exists.
  asio::thread_pool pool;
};

void EventLoop::Impl::arm(std::list<Scheduled>::iterator entry, milliseconds delay) {
  entry->delay = delay;
  entry->timer.expires_after(delay);
  entry->timer.async_wait([this, entry](error_code ec) {
    if (ec || stopping) return;
    runTask(entry);
  });
}

void EventLoop::Impl::runTask(std::list<Scheduled>::iterator entry) {
  // What a task that fails still gives: no delay, and its failure logged.
  const auto guarded = [](Scheduled& t, std::optional<milliseconds>& next) {
    try {
      next = t.task();
      return false;
    } catch (...) {
      util::log::Error("Scheduled task failed", {{"error", describe(std::current_exception())}});
      return true;
    }
  };
  ++held;
  if (entry->onLoop) {
    std::optional<milliseconds> next;
    const bool failed = guarded(*entry, next);
    taskDone(entry, next, failed);
    return;
  }
  // The guard keeps run() going while no handler of the loop is pending.
  asio::post(pool, [this, entry, guarded, work = asio::make_work_guard(ioc)] {
    std::optional<milliseconds> next;
    const bool failed = guarded(*entry, next);
    // Back on the loop, which owns the entry's timer and the counters.
    asio::post(ioc, [this, entry, next, failed] { taskDone(entry, next, failed); });
  });
}

void EventLoop::Impl::taskDone(std::list<Scheduled>::iterator entry, std::optional<milliseconds> next, bool failed) {
  --held;
  if (!stopping) {
    if (failed) {
      arm(entry, std::max(entry->delay, kRetryDelay));
    } else if (next) {
      arm(entry, *next);
    } else {
      tasks.erase(entry);
    }
  }
  finishIfDrained();
}

void EventLoop::Impl::waitForSignal() {
  signals.async_wait([this](error_code ec, int signo) {
    if (ec) return;
    if (auto it = signalActions.find(signo); it != signalActions.end()) {
      try {
        it->second();
      } catch (...) {
        // An action that failed leaves the loop answering the next signal.
      }
    }
    if (!stopping) waitForSignal();
  });
}

void EventLoop::Impl::beginStop() {
  if (stopping) return;
  stopping = true;
  untilStop.reset();
  for (auto& action : stopActions) action();
  error_code ignored;
  signals.cancel(ignored);
  for (auto& t : tasks) cancelQuietly(t.timer);
  drainTimer.expires_after(drain);
  drainTimer.async_wait([this](error_code ec) {
    if (ec) return;
    drained = false;
    ioc.stop();
  });
  finishIfDrained();
}

void EventLoop::Impl::finishIfDrained() {
  if (!stopping || held > 0) return;
  cancelQuietly(drainTimer);
}

EventLoop::EventLoop(std::size_t workers, milliseconds drain) : impl_(std::make_unique<Impl>(workers, drain)) {}
EventLoop::~EventLoop() = default;

util::Status EventLoop::run() {
  Impl& s = *impl_;
  std::vector<int> handled;
  for (const auto& [signo, action] : s.signalActions) handled.push_back(signo);
  if (!handled.empty()) s.waitForSignal();
  // Signals that came before the loop ran were held back (blocked) by the caller; they are
  // delivered here, to this thread, whose loop is now ready for them.
  util::sys::UnblockSignals(handled);
  s.ioc.run();
  if (!s.failure.empty()) return util::Fail(s.failure);
  return {};
}

void EventLoop::stop() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] { s.beginStop(); });
}

bool EventLoop::drained() const { return impl_->drained; }

void EventLoop::onSignal(int signo, std::function<void()> action) {
  impl_->signals.add(signo);
  impl_->signalActions[signo] = std::move(action);
}

void EventLoop::schedule(milliseconds first, Task task) { impl_->add(first, std::move(task), false); }

void EventLoop::scheduleOnLoop(milliseconds first, Task task) { impl_->add(first, std::move(task), true); }

void EventLoop::Impl::add(milliseconds first, Task task, bool onLoop) {
  asio::post(ioc, [this, first, onLoop, task = std::move(task)]() mutable {
    if (stopping) return;
    tasks.emplace_back(ioc, std::move(task), onLoop);
    arm(std::prev(tasks.end()), first);
  });
}

asio::io_context& EventLoop::context() { return impl_->ioc; }
asio::thread_pool& EventLoop::workers() { return impl_->pool; }
void EventLoop::onStop(std::function<void()> action) { impl_->stopActions.push_back(std::move(action)); }
void EventLoop::hold() { ++impl_->held; }

void EventLoop::release() {
  --impl_->held;
  impl_->finishIfDrained();
}

bool EventLoop::stopping() const { return impl_->stopping; }

void EventLoop::fail(std::string text) {
  impl_->failure = std::move(text);
  impl_->ioc.stop();
}

}  // namespace collector
