// The budget of units: shares granted in arrival order once their units are free, asks above
// the whole budget cut to it, units given back early reaching the next waiter, a cancelled
// waiter no longer holding up those behind it, one reader's cap, and the hook of the moment
// nothing is held.

#include "platform/runtime/budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <string>
#include <vector>

namespace zyr::runtime {
namespace {

namespace asio = boost::asio;

// Asks made by name on one io_context; what each was granted, in the order of the grants.
class BudgetAsks {
 public:
  // The idle hook handed to the budget only counts its calls in idle_calls, which the idle-hook
  // test reads after each step; per_reader is passed straight through to the budget.
  explicit BudgetAsks(std::uint64_t capacity, std::uint64_t per_reader = 0)
      : budget(capacity, [this] { ++idle_calls; }, per_reader) {}

  // Each name gets a cancellation signal of its own; asking twice under one name reuses the same
  // signal.
  void ask(const std::string& name, std::uint64_t units, const std::string& reader = "") {
    auto& sig = signals_[name];
    // A failed completion goes to aborted and the share is dropped; a grant is recorded in order
    // and its share is kept in shares until drop or shrink.
    auto done = [this, name](boost::system::error_code ec, Budget::Share s) {
      if (ec) {
        aborted.push_back(name);
        return;
      }
      granted.push_back(name);
      shares[name] = std::move(s);
    };
    // The handler is bound to io, so it runs only when io is polled, which is why every step
    // polls; restart is needed because poll leaves the io_context stopped once it runs out of
    // work.
    budget.async_acquire(units, reader, asio::bind_executor(io, asio::bind_cancellation_slot(sig.slot(), std::move(done))));
    io.poll();
    io.restart();
  }
  void drop(const std::string& name) {
    // Erasing destroys the share; the cases expect this to give its units back and to let waiters
    // in, and the poll runs those grants.
    shares.erase(name);
    io.poll();
    io.restart();
  }
  void shrink(const std::string& name, std::uint64_t units) {
    // at() throws if the name holds no granted share.
    shares.at(name).shrink_to(units);
    io.poll();
    io.restart();
  }
  void cancel(const std::string& name) {
    // Only signals made by ask exist; at() throws for a name never asked.
    signals_.at(name).emit(asio::cancellation_type::terminal);
    io.poll();
    io.restart();
  }

  // Declared before budget, so the io_context is built first and destroyed last.
  asio::io_context io;
  Budget budget;
  std::vector<std::string> granted;
  std::vector<std::string> aborted;
  std::map<std::string, Budget::Share> shares;
  int idle_calls = 0;

 private:
  std::map<std::string, asio::cancellation_signal> signals_;
};

struct BudgetStep {
  char what;  // 'a' ask, 'd' drop, 's' shrink, 'c' cancel
  std::string name;
  // For 'a' the units asked, for 's' the size to shrink to; unused by 'd' and 'c'.
  std::uint64_t units = 0;
  // Empty means an ask of the program's own, which the cases show is not held to a reader's cap.
  std::string reader = "";
};

struct BudgetCase {
  const char* title;
  std::uint64_t capacity;
  std::vector<BudgetStep> steps;
  std::vector<std::string> granted;  // in order
  std::vector<std::string> aborted;
  std::uint64_t held;                // at the end
  // The most units held at once over the whole case.
  std::uint64_t peak;
  std::uint64_t per_reader = 0;      // a named reader's cap; 0: the whole budget
};

// Trace of the second case: A gets 6 of 10, B's 6 would make 12 and waits, C and D wait behind B;
// dropping A lets B (6) and C (8) in, while D's 3 would make 11, so 8 stay held. In the
// capped-reader case r1 reaches its cap of 4 with A, so B waits, yet C of r2 goes ahead of it.
TEST(Budget, GrantsInArrivalOrderWithinTheCapacity) {
  const BudgetCase cases[] = {
      {"a later small ask waits behind an earlier large one, though it would fit",
       10,
       {{'a', "A", 6}, {'a', "B", 6}, {'a', "C", 2}},
       {"A"},
       {},
       6,
       6},
      {"units given back go to the waiters in order, as many as fit",
       10,
       {{'a', "A", 6}, {'a', "B", 6}, {'a', "C", 2}, {'a', "D", 3}, {'d', "A"}},
       {"A", "B", "C"},
       {},
       8,
       8},
      {"an ask above the whole budget is cut to it and waits for all of it",
       10,
       {{'a', "A", 1}, {'a', "B", 25}, {'d', "A"}},
       {"A", "B"},
       {},
       10,
       10},
      {"a share that needs less gives the rest to the next waiter at once",
       10,
       {{'a', "A", 10}, {'a', "B", 4}, {'s', "A", 6}},
       {"A", "B"},
       {},
       10,
       10},
      {"shrinking never takes more",
       10,
       {{'a', "A", 4}, {'s', "A", 9}},
       {"A"},
       {},
       4,
       4},
      {"a cancelled head waiter lets those behind it through",
       10,
       {{'a', "A", 8}, {'a', "B", 5}, {'a', "C", 2}, {'c', "B"}},
       {"A", "C"},
       {"B"},
       10,
       10},
      {"cancelling a share already granted changes nothing",
       10,
       {{'a', "A", 8}, {'c', "A"}, {'a', "B", 2}},
       {"A", "B"},
       {},
       10,
       10},
      {"everything back: nothing held, the peak kept",
       10,
       {{'a', "A", 7}, {'a', "B", 3}, {'d', "A"}, {'d', "B"}},
       {"A", "B"},
       {},
       0,
       10},
      {"a reader at its cap waits without holding up another reader, and goes on once it gives back",
       10,
       {{'a', "A", 4, "r1"}, {'a', "B", 3, "r1"}, {'a', "C", 3, "r2"}, {'a', "D", 1, "r1"}, {'d', "A"}},
       {"A", "C", "B", "D"},
       {},
       7,
       7,
       4},
      {"a named ask above its reader's cap is cut to the cap; the program's own asks are not capped",
       10,
       {{'a', "A", 9, "r1"}, {'a', "B", 6}},
       {"A", "B"},
       {},
       10,
       10,
       4},
      {"an ask of another reader that does not fit still waits its turn",
       10,
       {{'a', "A", 4, "r1"}, {'a', "B", 4, "r2"}, {'a', "C", 4, "r3"}, {'a', "D", 1, "r4"}},
       {"A", "B"},
       {},
       8,
       8,
       4},
  };
  // Each case gets a fresh budget and io_context, so no grant or hook count carries over.
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.title);
    BudgetAsks asks(c.capacity, c.per_reader);
    for (const BudgetStep& s : c.steps) {
      switch (s.what) {
        case 'a': asks.ask(s.name, s.units, s.reader); break;
        case 'd': asks.drop(s.name); break;
        case 's': asks.shrink(s.name, s.units); break;
        case 'c': asks.cancel(s.name); break;
      }
    }
    EXPECT_EQ(asks.granted, c.granted);
    EXPECT_EQ(asks.aborted, c.aborted);
    EXPECT_EQ(asks.budget.held(), c.held);
    EXPECT_EQ(asks.budget.peak(), c.peak);
    // Holds for every case, including asks cut down from above the capacity.
    EXPECT_LE(asks.budget.peak(), c.capacity);
  }
}

// B's 8 is granted as A gives back 4, so the budget is never empty there; shrinking B to 2 still
// holds units; only dropping B brings held to 0, and the single ask and drop of C counts a second
// time.
TEST(Budget, TheIdleHookRunsEachTimeTheLastUnitsComeBack) {
  BudgetAsks asks(10);
  asks.ask("A", 4);
  asks.ask("B", 8);  // waits
  asks.drop("A");    // B takes over: still busy
  EXPECT_EQ(asks.idle_calls, 0);
  asks.shrink("B", 2);
  EXPECT_EQ(asks.idle_calls, 0);
  asks.drop("B");
  EXPECT_EQ(asks.idle_calls, 1);
  asks.ask("C", 1);
  asks.drop("C");
  EXPECT_EQ(asks.idle_calls, 2);
  EXPECT_EQ(asks.budget.waiting(), 0u);
}

// The share is declared outside the budget's scope, and the poll inside that scope delivers it
// before the budget is destroyed; the share still reports its 5 units afterwards, and release
// leaves it testing false.
TEST(Budget, AShareOutlivesItsBudget) {
  asio::io_context io;
  Budget::Share kept;
  {
    Budget budget(10);
    budget.async_acquire(5, asio::bind_executor(io, [&](boost::system::error_code, Budget::Share s) { kept = std::move(s); }));
    io.poll();
  }
  EXPECT_EQ(kept.units(), 5u);
  kept.release();
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace zyr::runtime
