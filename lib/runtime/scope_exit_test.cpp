/*
 * Checks that a ScopeExit runs its function on a return, at the end of a block and on a throw, but
 * not once dismissed.
 */
#include "lib/runtime/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace ostrel {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutOfTheScope) {
  std::vector<int> ran;
  // Leaving early records 1 alone; otherwise 0 comes first and the destructor adds 2.
  auto leave_early = [&](bool early) {
    ScopeExit note{[&] { ran.push_back(early ? 1 : 2); }};
    if (early) return;
    ran.push_back(0);
  };
  leave_early(true);
  leave_early(false);
  try {
    ScopeExit note{[&] { ran.push_back(3); }};
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 0, 2, 3})) << "in order, once each, after the scope's own work";
}

TEST(ScopeExitTest, DismissedDoesNotRun) {
  int runs = 0;
  {
    ScopeExit count{[&] { ++runs; }};
    count.Dismiss();
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace ostrel
