/*
 * Checks the stub's name and compares its capabilities as a whole record, so switching on one not
 * listed here fails the test.
 */
#include "server/channel/cli/cli.h"

#include <gtest/gtest.h>

namespace ostrel::channel::cli {
namespace {

TEST(CliAdapterTest, NameAndCapabilities) {
  Adapter a(std::make_unique<HealthTracker>());
  EXPECT_EQ(a.Name(), "cli");
  EXPECT_EQ(a.Capabilities(), (channel::Capabilities{.text = true, .streaming = true, .rich_text_format = "markdown",
                                                     .max_message_len = 32768}));
}

}  // namespace
}  // namespace ostrel::channel::cli
