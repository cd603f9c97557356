/*
 * Runs one list twice to check that a throwing callback is reported and does not stop the rest.
 */
#include "lib/runtime/callback_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(CallbackListTest, AThrowingCallbackIsReportedAndTheOthersStillRun) {
  CallbackList list;
  std::vector<int> ran;
  list.Add([&] { ran.push_back(0); });
  list.Add([] { throw std::runtime_error("boom"); });
  list.Add([&] {
    ran.push_back(2);
    list.Add([&] { ran.push_back(3); });  // registering from a callback does not deadlock
  });
  std::vector<std::pair<size_t, std::string>> errors;
  list.Run([&](size_t i, const Error& err) { errors.emplace_back(i, err.message()); });
  // The 3 is absent because Run works on a copy taken before the first callback ran.
  EXPECT_EQ(ran, (std::vector<int>{0, 2}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, 1u);
  EXPECT_EQ(errors[0].second, "panic: boom");

  ran.clear();
  // This run meets the callback added during the first; the one it adds itself would wait for a
  // third.
  list.Run([](size_t, const Error&) {});
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3}));
}

}  // namespace
}  // namespace ostrel
