// Tasks on their own, driven by hand: a Gate is a wait that the test ends
// itself. What is checked is who runs when: the order in which awaiting
// tasks go on, the end callback, and what destroying a waiting task ends.
#include "core/task.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

using Trace = std::vector<std::string>;

// co_await gate suspends the task until the test calls open().
struct Gate {
  std::coroutine_handle<> waiter;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
  bool waiting() const { return static_cast<bool>(waiter); }
  void open() { std::exchange(waiter, {}).resume(); }
};

// Notes its end in the trace when destroyed.
struct Noted {
  Trace& trace;
  std::string name;
  ~Noted() { trace.push_back(name + " destroyed"); }
};

Task<int> grandchild(Trace& t, Gate* gate) {
  t.push_back("grandchild begins");
  if (gate != nullptr) co_await *gate;
  t.push_back("grandchild ends");
  co_return 4;
}

Task<int> child(Trace& t, Gate* gate, Gate* grandGate) {
  t.push_back("child begins");
  if (gate != nullptr) co_await *gate;
  int g = co_await grandchild(t, grandGate);
  t.push_back("child got " + std::to_string(g));
  co_return g * 10;
}

Task<int> parent(Trace& t, Gate* gate, Gate* grandGate) {
  t.push_back("parent begins");
  int c = co_await child(t, gate, grandGate);
  t.push_back("parent got " + std::to_string(c));
  co_return c + 1;
}

TEST(Task, AwaitingTasksGoOnInTheOrderTheirWaitsEnd) {
  struct Case {
    bool childWaits, grandchildWaits;
    Trace want;  // "open ..." marks where the test ended a wait
  };
  const Case cases[] = {
      {false,
       false,
       {"parent begins", "child begins", "grandchild begins", "grandchild ends", "child got 4",
        "parent got 40"}},
      {true,
       false,
       {"parent begins", "child begins", "open child", "grandchild begins", "grandchild ends",
        "child got 4", "parent got 40"}},
      {false,
       true,
       {"parent begins", "child begins", "grandchild begins", "open grandchild", "grandchild ends",
        "child got 4", "parent got 40"}},
      {true,
       true,
       {"parent begins", "child begins", "open child", "grandchild begins", "open grandchild",
        "grandchild ends", "child got 4", "parent got 40"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("child waits ") + (c.childWaits ? "yes" : "no") +
                 ", grandchild waits " + (c.grandchildWaits ? "yes" : "no"));
    Trace t;
    Gate childGate, grandGate;
    Task<int> task =
        parent(t, c.childWaits ? &childGate : nullptr, c.grandchildWaits ? &grandGate : nullptr);
    EXPECT_TRUE(t.empty()) << "a task starts only when started or awaited";
    task.start();
    for (int step = 0; step < 4 && !task.done(); ++step) {
      Gate* open = childGate.waiting() ? &childGate : grandGate.waiting() ? &grandGate : nullptr;
      ASSERT_NE(open, nullptr) << "a task that has not ended waits for nothing";
      t.push_back(open == &childGate ? "open child" : "open grandchild");
      open->open();
    }
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.result(), 41);
    EXPECT_EQ(t, c.want);
  }
}

Task<int> waitsOrNot(Trace& t, Gate* gate) {
  if (gate != nullptr) co_await *gate;
  t.push_back("ends");
  co_return 7;
}

// The end callback runs once, at the end: within start() for a task that
// waits for nothing, else when its last wait ends; it may destroy the task.
TEST(Task, TheEndCallbackRunsOnceAtTheEndAndMayDestroyTheTask) {
  struct Ended {
    Trace* trace;
    Task<int>* task;
    int value = 0;
  };
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waits" : "ends at once");
    Trace t;
    Gate gate;
    Task<int> task = waitsOrNot(t, waits ? &gate : nullptr);
    Ended e{&t, &task};
    task.onDone(
        [](void* arg) {
          auto* ended = static_cast<Ended*>(arg);
          ended->trace->push_back("callback");
          ended->value = ended->task->result();
          *ended->task = Task<int>();
        },
        &e);
    task.start();
    if (waits) {
      EXPECT_EQ(t, Trace{});
      ASSERT_TRUE(gate.waiting());
      gate.open();
    }
    EXPECT_EQ(t, (Trace{"ends", "callback"}));
    EXPECT_EQ(e.value, 7);
    EXPECT_FALSE(task.valid());
  }
}

Task<int> holds(Trace& t, std::string name, Gate& gate) {
  Noted n{t, name};
  co_await gate;
  t.push_back(name + " goes on");
  co_return 1;
}

Task<int> holdsAndAwaits(Trace& t, Gate& gate) {
  Noted n{t, "outer"};
  int v = co_await holds(t, "inner", gate);
  t.push_back("outer goes on");
  co_return v;
}

// Destroying a task that waits destroys its frame and the frames of the
// tasks it awaits, innermost first, with what they hold; none goes on, and
// no end callback runs.
TEST(Task, DestroyingAWaitingTaskEndsItAndWhatItAwaitsWithoutGoingOn) {
  Trace t;
  Gate gate;
  bool called = false;
  {
    Task<int> task = holdsAndAwaits(t, gate);
    task.onDone([](void* c) { *static_cast<bool*>(c) = true; }, &called);
    task.start();
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(t.empty());
  }
  EXPECT_EQ(t, (Trace{"inner destroyed", "outer destroyed"}));
  EXPECT_FALSE(called);
}

Task<int> after(Task<int>& other, Trace& t) {
  int v = co_await other;
  t.push_back("awaiter got " + std::to_string(v));
  co_return v;
}

// A task started by its owner can be awaited later: the awaiting task goes
// on when it ends, or at once when it has ended already.
TEST(Task, ATaskStartedByItsOwnerIsAwaitedWhereverItIs) {
  for (bool endedFirst : {false, true}) {
    SCOPED_TRACE(endedFirst ? "ended before the await" : "ends during the await");
    Trace t;
    Gate gate;
    Task<int> first = waitsOrNot(t, &gate);
    first.start();
    if (endedFirst) gate.open();
    Task<int> second = after(first, t);
    second.start();
    if (!endedFirst) {
      EXPECT_EQ(t, Trace{});
      gate.open();
    }
    EXPECT_EQ(t, (Trace{"ends", "awaiter got 7"}));
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.result(), 7);
  }
}

Task<uintptr_t> endsAtOnce() { co_return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

Task<size_t> awaitsMany(int count) {
  std::set<uintptr_t> depths;
  for (int i = 0; i < count; ++i) {
    uintptr_t at = co_await endsAtOnce();
    depths.insert(at);
  }
  co_return depths.size();
}

// A task that ends without waiting returns to its awaiter like a call: a
// loop over many of them runs at one depth of the stack, however the
// compiler resumes coroutines (a growing stack would overflow long before
// the end).
TEST(Task, TasksThatEndAtOnceReturnToTheirAwaiterLikeCalls) {
  Task<size_t> task = awaitsMany(200000);
  task.start();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(task.result(), 1u);
}

Task<int> throwsBadAlloc(Trace& t, Gate* gate) {
  Noted noted{t, "thrower's local"};
  if (gate != nullptr) co_await *gate;
  throw std::bad_alloc();
  co_return 0;
}

Task<int> catches(Trace& t, Gate* gate) {
  Noted noted{t, "catcher's local"};
  try {
    co_return co_await throwsBadAlloc(t, gate);
  } catch (const std::bad_alloc&) {
    t.push_back("caught");
  }
  co_return -1;
}

Task<int> letsThrough(Trace& t, Gate* gate) {
  Noted noted{t, "passer's local"};
  int v = co_await throwsBadAlloc(t, gate);
  t.push_back("never here");
  co_return v;
}

// What escapes a task goes to its awaiter as a call's exception would,
// whether the task ended at once or after a wait, unwinding the locals of
// every frame it leaves; a started task that it ends is failed and its
// result throws it, and nothing ends the process.
TEST(Task, AnExceptionReachesTheAwaiterAsFromACall) {
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "after a wait" : "at once");
    Trace t;
    Gate gate;
    Task<int> caught = catches(t, waits ? &gate : nullptr);
    caught.start();
    if (waits) gate.open();
    ASSERT_TRUE(caught.done());
    EXPECT_FALSE(caught.failed());
    EXPECT_EQ(caught.result(), -1);
    caught = Task<int>();
    EXPECT_EQ(t, (Trace{"thrower's local destroyed", "caught", "catcher's local destroyed"}));

    t.clear();
    Task<int> failed = letsThrough(t, waits ? &gate : nullptr);
    bool ended = false;
    failed.onDone([](void* e) { *static_cast<bool*>(e) = true; }, &ended);
    failed.start();
    if (waits) gate.open();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(failed.failed());
    EXPECT_THROW(failed.result(), std::bad_alloc);
    EXPECT_EQ(t, (Trace{"thrower's local destroyed", "passer's local destroyed"}));
  }
}

}  // namespace
}  // namespace tarvex
