// The event loop alone: scheduled tasks run on the workers and stop with the loop, a task
// may be scheduled from a worker while another runs (the ThreadSanitizer stage watches the
// task list), a task that throws is logged and runs again, and a stop that outlives its
// drain limit says so and still waits for the worker in the destructor.
#include "collector/event_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using Delay = std::optional<std::chrono::milliseconds>;

// Waits up to 20 s for `done`; generous, so that only a broken build misses it.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(EventLoopTest, ScheduledTasksRunOnWorkersUntilTheyAskNoMoreOrTheLoopStops) {
  EventLoop loop;
  std::atomic<int> once{0}, repeating{0};
  loop.schedule(10ms, [&]() -> Delay {
    ++once;
    return std::nullopt;
  });
  loop.schedule(0ms, [&]() -> Delay {
    ++repeating;
    return 5ms;
  });
  util::Status ran;
  std::thread running([&] { ran = loop.run(); });
  EXPECT_TRUE(eventually([&] { return repeating >= 5 && once == 1; }));
  loop.stop();
  running.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(loop.drained());
  const int atStop = repeating;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(repeating.load(), atStop);
  EXPECT_EQ(once.load(), 1);
}

// The watchdog's proof of life: a task on the loop runs on the thread that runs the loop, and
// keeps its pace while every worker is held up.
TEST(EventLoopTest, TasksOnTheLoopRunOnItsThreadWhileEveryWorkerIsBusy) {
  EventLoop loop(1);
  std::atomic<bool> release{false}, blocking{false};
  std::atomic<int> ticks{0};
  std::atomic<std::thread::id> ranOn{};
  std::atomic<bool> elsewhere{false};
  loop.schedule(0ms, [&]() -> Delay {
    blocking = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  });
  std::thread running([&] { (void)loop.run(); });
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  loop.scheduleOnLoop(0ms, [&]() -> Delay {
    if (ranOn.load() != std::thread::id{} && ranOn.load() != std::this_thread::get_id()) elsewhere = true;
    ranOn = std::this_thread::get_id();
    ++ticks;
    return 5ms;
  });
  EXPECT_TRUE(eventually([&] { return ticks >= 5; }));
  release = true;
  loop.stop();
  const std::thread::id loopThread = running.get_id();
  running.join();
  EXPECT_EQ(ranOn.load(), loopThread);
  EXPECT_FALSE(elsewhere.load());
  const int atStop = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), atStop);
}

TEST(EventLoopTest, ATaskMayBeScheduledFromAWorkerWhileAnotherTaskRuns) {
  EventLoop loop(4);
  constexpr int kRounds = 20, kPerRound = 10;
  std::atomic<int> busy{0}, rounds{0}, added{0};
  // Always running or about to: its entry is read on a worker while the loop adds others.
  loop.schedule(0ms, [&]() -> Delay {
    ++busy;
    std::this_thread::sleep_for(1ms);
    return 0ms;
  });
  loop.schedule(0ms, [&]() -> Delay {
    for (int i = 0; i < kPerRound; ++i) {
      loop.schedule(0ms, [&]() -> Delay {
        ++added;
        return std::nullopt;
      });
    }
    return ++rounds < kRounds ? Delay(1ms) : std::nullopt;
  });
  std::thread running([&] { (void)loop.run(); });
  EXPECT_TRUE(eventually([&] { return added == kRounds * kPerRound; }));
  loop.stop();
  running.join();
  EXPECT_EQ(rounds.load(), kRounds);
  EXPECT_GT(busy.load(), 0);
}

TEST(EventLoopTest, ATaskThatThrowsIsLoggedAndRunsAgainAfterItsDelay) {
  test_support::LogCapture log;
  EventLoop loop;
  std::atomic<int> runs{0};
  loop.schedule(0ms, [&]() -> Delay {
    if (++runs == 1) throw std::runtime_error("database is locked");
    return std::nullopt;
  });
  std::thread running([&] { (void)loop.run(); });
  EXPECT_TRUE(eventually([&] { return runs >= 2; }));
  loop.stop();
  running.join();
  EXPECT_EQ(runs.load(), 2);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0], "level=ERROR msg=\"Scheduled task failed\" error=\"database is locked\"");
}

TEST(EventLoopTest, ASignalRunsItsActionOnTheLoopThread) {
  EventLoop loop;
  std::atomic<std::thread::id> actedOn{};
  loop.onSignal(SIGUSR2, [&] {
    actedOn = std::this_thread::get_id();
    loop.stop();
  });
  std::thread running([&] { (void)loop.run(); });
  const auto loopThread = running.get_id();
  // Caught from onSignal() on; the loop takes it once it runs.
  ::kill(::getpid(), SIGUSR2);
  EXPECT_TRUE(eventually([&] { return actedOn.load() != std::thread::id{}; }));
  running.join();
  EXPECT_EQ(actedOn.load(), loopThread);
}

TEST(EventLoopTest, AStopPastTheDrainLimitIsNotDrainedAndTheDestructorWaitsForTheWorker) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    EventLoop loop(2, 100ms);
    loop.schedule(0ms, [&, released]() -> Delay {
      entered.set_value();
      released.wait_for(20s);
      finished = true;
      return std::nullopt;
    });
    std::thread running([&] { (void)loop.run(); });
    entered.get_future().wait();
    loop.stop();
    running.join();  // returns at the drain limit, the task still running
    EXPECT_FALSE(loop.drained());
    EXPECT_FALSE(finished);
    release.set_value();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace collector
