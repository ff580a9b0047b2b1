// The counting semaphore's order of service: arrival order, waiters that go ahead served before
// the others (in arrival order among themselves), and a cancelled waiter leaving its place.

#include "platform/runtime/semaphore.hpp"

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

TEST(Semaphore, ServesThoseThatGoAheadFirst) {
  struct Step {
    // 'A' passes true as async_acquire's second argument.
    char what;  // 'a' acquire, 'A' acquire going ahead, 'r' release, 'c' cancel
    std::string name;
  };
  struct Case {
    const char* title;
    std::vector<Step> steps;
    std::vector<std::string> granted;  // in order
  };
  // Trace of the third case: h holds, x waits, p and q go ahead, p is cancelled, and s goes ahead
  // behind q. Releasing h serves q, and releasing q serves s, so x is never served.
  const Case cases[] = {
      {"arrival order", {{'a', "h"}, {'a', "x"}, {'a', "y"}, {'r', "h"}, {'r', "x"}}, {"h", "x", "y"}},
      {"those that go ahead pass the others, in their own arrival order",
       {{'a', "h"}, {'a', "x"}, {'A', "p"}, {'a', "y"}, {'A', "q"}, {'r', "h"}, {'r', "p"}, {'r', "q"}, {'r', "x"}},
       {"h", "p", "q", "x", "y"}},
      {"a cancelled waiter that went ahead leaves its place to the next one ahead",
       {{'a', "h"}, {'a', "x"}, {'A', "p"}, {'A', "q"}, {'c', "p"}, {'A', "s"}, {'r', "h"}, {'r', "q"}},
       {"h", "q", "s"}},
      {"with a permit free, one that goes ahead takes it at once", {{'A', "p"}, {'a', "x"}, {'r', "p"}}, {"p", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    asio::io_context io;
    // One permit, so only one name holds at a time and the others queue.
    Semaphore sem(1);
    std::vector<std::string> granted;
    std::map<std::string, Semaphore::Permit> held;
    std::map<std::string, asio::cancellation_signal> signals;
    for (const Step& s : c.steps) {
      if (s.what == 'a' || s.what == 'A') {
        // A cancelled acquire completes with an error and is not recorded; a grant keeps its
        // permit in held, and erasing it on 'r' releases it.
        auto done = [&, name = s.name](boost::system::error_code ec, Semaphore::Permit p) {
          if (ec) return;
          granted.push_back(name);
          held[name] = std::move(p);
        };
        sem.async_acquire(asio::bind_executor(io, asio::bind_cancellation_slot(signals[s.name].slot(), std::move(done))),
                          s.what == 'A');
      } else if (s.what == 'r') {
        held.erase(s.name);
      } else {
        signals.at(s.name).emit(asio::cancellation_type::terminal);
      }
      // Polling after every step delivers grants and cancellations before the next step, so the
      // order recorded is the order of service.
      io.poll();
      io.restart();
    }
    EXPECT_EQ(granted, c.granted);
  }
}

}  // namespace
}  // namespace zyr::runtime
