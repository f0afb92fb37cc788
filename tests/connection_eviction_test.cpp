// The choice of the connection closed so that a new client is served.

#include "core/ipc/connection_eviction.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zorvane {
namespace {

using std::chrono::milliseconds;

struct Place {
  int idle_ms;  // since it was accepted or last answered
  bool busy = false;
};

struct Case {
  const char* what;
  std::vector<Place> places;
  // Index into places, which is also the order the connections are built in; nullopt when none may
  // be closed.
  std::optional<size_t> victim;
};

TEST(ConnectionEvictionTest, ClosesTheConnectionIdleLongestThatMayBeClosed) {
  const Case cases[] = {
      {"nothing served", {}, std::nullopt},
      {"all asked just now", {{0}, {500}, {999}}, std::nullopt},
      {"idle exactly the minimum", {{999}, {1000}}, 1},
      {"the longest idle, wherever it is", {{2000}, {9000}, {1500}}, 1},
      {"busy, however long", {{9000, true}, {2000}, {1000}}, 1},
      {"all busy", {{9000, true}, {8000, true}}, std::nullopt},
      {"busy or fresh", {{9000, true}, {10}}, std::nullopt},
      {"equally idle: the first", {{3000}, {5000}, {5000}}, 1},
  };
  // An hour past the clock's epoch, so that taking off the longest idle time in the table, 9000
  // ms, still gives a moment after the epoch.
  const MonoTime now = MonoTime{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    std::vector<ServedConnection> conns;
    for (const Place& p : c.places) {
      conns.push_back(
          {.idle_since = now - milliseconds(p.idle_ms), .busy = p.busy});
    }
    // The minimum idle time passed in is one second, and the bound itself counts: of {999} and
    // {1000} the second is chosen, index 1.
    EXPECT_EQ(ChooseConnectionToEvict(conns, now, std::chrono::seconds(1)),
              c.victim)
        << c.what;
  }
}

}  // namespace
}  // namespace zorvane
