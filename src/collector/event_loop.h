// The process runtime: one event loop, the signals it answers, a pool of worker threads, tasks
// run on a schedule, and a stop that waits for the work in progress. See the essay atop
// event_loop.cpp.
//
// EventLoop()            — a loop with `workers` threads for work that blocks; a stop waits
//                          up to `drain` for the work in progress.
// ~EventLoop()           — waits for every worker job to end (one still running after an
//                          undrained stop too), then drops whatever the loop still holds.
//                          Servers built on the loop must be destroyed first.
// run()                  — runs the loop on the calling thread until a stop has drained, the
//                          drain limit has passed or fail() was called (its text is the error).
// stop()                 — from any thread: begins a stop. The onStop() actions run, signals
//                          and scheduled tasks are cancelled; run() returns once nothing held
//                          by hold() is left, or at the drain limit.
// drained()              — after run(): false when the drain limit ended the stop while work
//                          was still in progress. Worker threads may then still run handlers
//                          that use what start-up made, so the caller must tear nothing down
//                          under them (the collector exits at once); destroying the loop waits
//                          for them.
// onSignal()             — before run(): runs `action` on the loop each time `signo` arrives;
//                          run() unblocks it in its thread (block it early to keep it pending
//                          until then).
// schedule()             — from any thread: runs `task` on a worker after `first`, then again
//                          after whatever delay it returns, until it returns none or the loop
//                          stops. A task that throws is logged at ERROR and runs again after
//                          its last delay (at least a second).
// scheduleOnLoop()       — the same, but `task` runs on the loop's own thread: for short work
//                          that must prove the loop itself still turns.
// For what runs on the loop (the HTTPS server):
// context()              — the io_context the loop runs.
// workers()              — the pool of worker threads.
// onStop()               — before run(): `action` runs on the loop when a stop begins.
// hold(), release()      — on the loop: one more, one less piece of work a stop waits for.
// stopping()             — on the loop: whether a stop has begun.
// fail()                 — on the loop: ends run() at once, with `text` as its error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace collector {

class EventLoop {
 public:
  using Task = std::function<std::optional<std::chrono::milliseconds>()>;

  explicit EventLoop(std::size_t workers = 8, std::chrono::milliseconds drain = std::chrono::seconds(90));
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  util::Status run();
  void stop();
  bool drained() const;
  void onSignal(int signo, std::function<void()> action);
  void schedule(std::chrono::milliseconds first, Task task);
  void scheduleOnLoop(std::chrono::milliseconds first, Task task);

  boost::asio::io_context& context();
  boost::asio::thread_pool& workers();
  void onStop(std::function<void()> action);
  void hold();
  void release();
  bool stopping() const;
  void fail(std::string text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace collector
