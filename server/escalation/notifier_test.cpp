/*
 * Checks the notice texts as functions of a record and a time, then drives a Notifier through a
 * real registry into a channel that records what it is given. The text tests change a field or two
 * of one sample record and compare the whole text, a fragment or the size. The fixture registers
 * its channel before the test body runs, so a notice for the sample's channel name reaches the
 * recorder, where the test reads it back.
 */
#include "server/escalation/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "lib/runtime/utf8.h"
#include "server/channel/registry.h"
#include "server/escalation/recording_channel_test.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace ostrel::escalation {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testing::IsOk;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Midnight UTC of the date plus twelve hours. The text tests pass this time in, so the time left
// is exact; the fixture's Notifier counts from the real clock, so its tests leave the time left
// unchecked.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;

// The channel name must equal the one the fixture registers, or Notify fails before it sends. The
// message id, persona and resolver stay unset, and tests that need them fill them in.
Escalation Sample() {
  return Escalation{.id = "e1",
                    .run_id = "r1",
                    .session_id = "s1",
                    .tool_name = "exec",
                    .args_summary = R"({"cmd":"rm -rf /tmp/x"})",
                    .risk_level = "critical",
                    .reason = "deletes files",
                    .confidence = 0.9,
                    .status = "pending",
                    .channel_name = "telegram:main",
                    .recipient_id = "501",
                    .created_at = kNow,
                    .expires_at = kNow + 5min};
}

TEST(ApprovalTextTest, ShowsTheRequest) {
  // Pins the full layout: the risk in capitals, 0.9 as 90%, quotes escaped as &#34; and five
  // minutes as 5m0s.
  EXPECT_EQ(ApprovalText(Sample(), kNow),
            "<b>Approval Required</b> [CRITICAL Risk]\n\n<b>Tool:</b> <code>exec</code>\n<b>Reason:</b> deletes "
            "files\n<b>Confidence:</b> 90%\n<b>Args:</b> {&#34;cmd&#34;:&#34;rm -rf /tmp/x&#34;}\n\n<i>Expires in "
            "5m0s</i>");
}

TEST(ApprovalTextTest, Parts) {
  struct Case {
    std::string name;
    std::function<void(Escalation&)> change;
    TimePoint now;
    std::string want;
  };
  // 2500 bytes plus the labels stay under the 4096 limit, so the wanted fragment ends in a newline
  // with no "..." before it.
  const std::string long_args(2500, 'a');
  // The times follow from an expiry five minutes after kNow: 1 min 0.6 s later, 3 min 59.4 s
  // remain and read 3m59s; ten minutes later the difference is negative and reads 0s. A confidence
  // of 0.856 is 85.6 percent and reads 86%.
  const Case cases[] = {
      {"medium is labelled High", [](Escalation& e) { e.risk_level = "medium"; }, kNow, "[High Risk]"},
      {"confidence rounds", [](Escalation& e) { e.confidence = 0.856; }, kNow, "<b>Confidence:</b> 86%"},
      {"a tag in the reason is escaped", [](Escalation& e) { e.reason = "<script>"; }, kNow,
       "<b>Reason:</b> &lt;script&gt;\n"},
      {"arguments that fit are whole", [&](Escalation& e) { e.args_summary = long_args; }, kNow,
       "<b>Args:</b> " + long_args + "\n"},
      {"remaining time rounds to the second", [](Escalation&) {}, kNow + 1min + 600ms, "Expires in 3m59s"},
      {"past the expiry it reads 0s", [](Escalation&) {}, kNow + 10min, "Expires in 0s"},
      {"a non-owner sender is shown with a cut id",
       [](Escalation& e) {
         e.persona_tier = "operator";
         // Sixteen characters, of which the text keeps the first twelve before the dots.
         e.persona_id = "0123456789abcdef";
       },
       kNow, "<b>Tool:</b> <code>exec</code>\n<b>Sender:</b> operator (0123456789ab...)\n<b>Reason:</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Escalation e = Sample();
    c.change(e);
    EXPECT_THAT(ApprovalText(e, c.now), HasSubstr(c.want));
  }
  // The owner's own request has no sender line, even with a persona id set.
  Escalation owner = Sample();
  owner.persona_tier = "owner";
  owner.persona_id = "p1";
  EXPECT_THAT(ApprovalText(owner, kNow), Not(HasSubstr("Sender")));
}

// Counts pieces, not bytes: the two-character piece used below takes 2 + 3 bytes in UTF-8, so 1000
// of them make 5000 bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// However long the arguments or the reason, the notice is one Telegram
// message: the summary's end is cut, at a character boundary, to fit.
TEST(ApprovalTextTest, FitsOneMessage) {
  struct Case {
    std::string name, args, reason;
  };
  // Each case exceeds the limit in its own way. The 3000 quotes would fit raw, but each grows to
  // the five bytes of &#34;, 15000 in all. The long reason is held to kNoticeReasonMax, so the
  // arguments still take up the rest.
  const Case cases[] = {
      {"plain", std::string(5000, 'a'), "r"},
      {"escapes grow", std::string(3000, '"'), "r"},
      {"multi-byte", Repeat("\u00e9\u20ac", 1000), "r"},
      {"a long reason too", std::string(4000, 'a'), std::string(3000, 'w')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Escalation e = Sample();
    e.args_summary = c.args;
    e.reason = c.reason;
    const std::string text = ApprovalText(e, kNow);
    EXPECT_LE(text.size(), kNoticeMaxBytes);
    // The size must lie between 4081 and 4096. The slack is there because a multi-byte character
    // or an escape that does not fit whole leaves some bytes unused.
    EXPECT_GT(text.size(), kNoticeMaxBytes - 16) << "as much as fits";
    // The cut falls inside the arguments, so the expiry line after them survives.
    EXPECT_THAT(text, HasSubstr("...\n\n<i>Expires in 5m0s</i>"));
    EXPECT_TRUE(utf8::Valid(text));
  }
}

TEST(ResolutionTextTest, MarksEachStatus) {
  struct Case {
    std::string status, by, want_head;
  };
  // A status outside the known four gets the mark "?" and its raw name as label. An empty resolver
  // leaves out the "by" part, so the head is followed directly by the blank line.
  const Case cases[] = {
      {"approved", "ui", "<b>[+] Approved</b> by ui"},
      {"denied", "telegram:501", "<b>[-] Denied</b> by telegram:501"},
      {"expired", "", "<b>[!] Expired</b>"},
      {"cancelled", "", "<b>[x] Cancelled</b>"},
      {"odd", "", "<b>[?] odd</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Escalation e = Sample();
    e.status = c.status;
    e.resolved_by = c.by;
    EXPECT_THAT(ResolutionText(e), StartsWith(c.want_head + "\n\n<b>Tool:</b> <code>exec</code>\n<b>Reason:</b> "
                                                            "deletes files\n<i>"));
  }
  ::ostrel::testing::ScopedEnv tz("TZ", "UTC");
  // Makes the C library read the changed TZ; without it the local time could still be in the zone
  // loaded earlier.
  tzset();
  Escalation decided = Sample();
  decided.status = "approved";
  decided.resolved_at = kNow;
  EXPECT_THAT(ResolutionText(decided), EndsWith("\n<i>01 Mar 26 12:00 UTC</i>"));
}

class NotifierTest : public ::testing::Test {
 protected:
  // The registration is asserted here because ASSERT macros need a function returning void, which
  // a constructor is not.
  void SetUp() override {
    ASSERT_THAT(registry_.Register(channel_), IsOk());
  }

  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>("telegram:main");
  channel::Registry registry_{log::Default()};
  // Declared after the registry because it keeps a reference to it, and members are destroyed in
  // reverse order.
  Notifier notifier_{registry_, log::Default()};
  Context ctx_ = Context::Background();
};

TEST_F(NotifierTest, SendsTheRequestWithBothButtons) {
  Result<std::string> id = notifier_.Notify(ctx_, Sample());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The fixture is built anew for each test, so the recorder's first receipt is "m1"; Notify hands
  // that id back for the later edit.
  EXPECT_EQ(*id, "m1");
  ASSERT_EQ(channel_->sent().size(), 1u);
  const RecordingChannel::Sent sent = channel_->sent()[0];
  EXPECT_EQ(sent.recipient, "501");
  EXPECT_EQ(sent.message.format, channel::MessageFormat::kHTML);
  EXPECT_THAT(sent.message.body, StartsWith("<b>Approval Required</b>"));
  ASSERT_TRUE(sent.message.inline_ui.has_value());
  EXPECT_EQ(sent.message.inline_ui->buttons,
            (std::vector<channel::InlineButton>{{.label = "Approve", .id = "esc:approve:e1", .style = "primary"},
                                                {.label = "Deny", .id = "esc:deny:e1", .style = "danger"}}));
  EXPECT_TRUE(sent.message.edit_id.empty());
}

// A request with no one to ask is decided in the UI, which is no failure; a
// channel with no running adapter (its start failed) is one: the owner was
// not asked, and the request's retries and notify error must say so.
TEST_F(NotifierTest, SkipsWhatHasNoRecipientAndFailsWhatItCannotReach) {
  // "web" is not registered either, so success here shows that a missing recipient is settled
  // without the registry's "channel not found" error.
  Escalation web = Sample();
  web.channel_name = "web";
  web.recipient_id = "";
  Result<std::string> id = notifier_.Notify(ctx_, web);
  ASSERT_TRUE(id.has_value()) << "a notice with no recipient is no error";
  EXPECT_EQ(*id, "");

  Escalation unknown = Sample();
  unknown.channel_name = "telegram:other";
  Result<std::string> missing = notifier_.Notify(ctx_, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "channel not found: telegram:other");
  EXPECT_TRUE(channel_->sent().empty());

  // Stays in force for all later sends, so it comes last.
  channel_->FailSends();
  EXPECT_FALSE(notifier_.Notify(ctx_, Sample()).has_value()) << "a failed send is returned";
}

TEST_F(NotifierTest, EditsTheMessageIntoTheDecision) {
  Escalation e = Sample();
  e.status = "approved";
  e.resolved_by = "ui";
  // The sample has no message id, so there is nothing to edit and the call must not send a new
  // message instead.
  notifier_.NotifyResolution(ctx_, e);
  EXPECT_TRUE(channel_->sent().empty()) << "no message to edit";

  e.notify_message_id = "77";
  notifier_.NotifyResolution(ctx_, e);
  // One message in total: the first call left no trace and the second made a single edit.
  ASSERT_EQ(channel_->sent().size(), 1u);
  const channel::OutboundMessage m = channel_->sent()[0].message;
  EXPECT_EQ(m.edit_id, "77");
  EXPECT_FALSE(m.inline_ui.has_value());
  EXPECT_THAT(m.body, StartsWith("<b>[+] Approved</b> by ui"));
}

}  // namespace
}  // namespace ostrel::escalation
