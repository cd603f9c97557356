/*
 * Pins the web adapter's name and its full set of capabilities, so changing a limit or a flag
 * there means updating this expectation.
 */
#include "server/channel/web/web.h"

#include <gtest/gtest.h>

namespace ostrel::channel::web {
namespace {

TEST(WebAdapterTest, NameAndCapabilities) {
  Adapter a(std::make_unique<HealthTracker>());
  EXPECT_EQ(a.Name(), "web");
  EXPECT_EQ(a.Capabilities(), (channel::Capabilities{.text = true, .streaming = true, .rich_text_format = "",
                                                     .max_message_len = 32768}));
}

}  // namespace
}  // namespace ostrel::channel::web
