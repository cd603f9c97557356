#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/channel/slack/adapter.h"
#include "testing/fakes/slack/fake_slack.h"
#include "testing/matchers.h"

namespace ostrel::channel::slack {
namespace {

using ::ostrel::testing::FakeSlack;
using ::ostrel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr const char* kOutboundToken = "xoxb-outbound-SECRET";

class SlackOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(fake_.Start(), IsOk());
    AdapterOptions options;
    options.api.base_url = fake_.base_url();
    adapter_ = std::make_unique<Adapter>(Account{.id = "slack:main", .channel_type = "slack", .bot_token = kOutboundToken},
                                         nullptr, nullptr, log::Default(), options);
  }
  std::vector<json> Posts() {
    std::vector<json> out;
    for (const auto& c : fake_.calls("chat.postMessage")) out.push_back(c.Json());
    return out;
  }

  Context ctx_ = Context::Background();
  FakeSlack fake_{{.token = kOutboundToken}};
  std::unique_ptr<Adapter> adapter_;
};

TEST_F(SlackOutboundTest, PostsMarkdownAsMrkdwn) {
  auto r = adapter_->Send(ctx_, "D1", {.body = "**Hello** <there>"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->message_id, "slack:D1:1700000001.000100");
  EXPECT_EQ((*r)->channel, "slack:main");
  EXPECT_EQ((*r)->recipient, "D1");
  EXPECT_THAT(Posts(), ElementsAre(json::parse(R"({"channel":"D1","text":"*Hello* &lt;there&gt;","mrkdwn":true})")));

  ASSERT_TRUE(adapter_->SendInThread(ctx_, "C1", "17.1", {.body = "x", .thread_id = "99.9"}).has_value());
  ASSERT_TRUE(adapter_->Send(ctx_, "C1", {.body = "<b>raw</b>", .thread_id = "99.9", .format = MessageFormat::kPlain})
                  .has_value());
  EXPECT_EQ(Posts()[1]["thread_ts"], "17.1") << "the thread argument wins";
  EXPECT_EQ(Posts()[2]["thread_ts"], "99.9");
  EXPECT_EQ(Posts()[2]["text"], "<b>raw</b>") << "plain text goes unchanged";
  EXPECT_EQ(adapter_->Health().stats->messages_sent, 3);
}

TEST_F(SlackOutboundTest, ApprovalNoticesReadAsTextWithoutDeadButtons) {
  const OutboundMessage notice{
      .body = "<b>Approval needed</b>\nTool: <code>exec</code> &amp; more",
      .format = MessageFormat::kHTML,
      .inline_ui = InlineUI{{{.label = "Approve", .id = "esc:approve:e1", .style = "primary"},
                             {.label = "Deny", .id = "esc:deny:e1", .style = "danger"}}}};
  auto posted = adapter_->Send(ctx_, "C9", notice);
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  const json first = Posts().at(0);
  EXPECT_EQ(first["text"], "*Approval needed*\nTool: `exec` &amp; more");
  EXPECT_FALSE(first.contains("blocks")) << "no button whose press could reach the server";
  EXPECT_FALSE(adapter_->Capabilities().buttons);

  ASSERT_TRUE(adapter_->Send(ctx_, "C9", {.body = "<i>Approved</i> by owner", .format = MessageFormat::kHTML,
                                          .edit_id = (*posted)->message_id})
                  .has_value());
  const auto updates = fake_.calls("chat.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Json(), json::parse(R"({"channel":"C9","ts":"1700000001.000100","text":"_Approved_ by owner"})"));

  OutboundMessage linked{.body = "see", .inline_ui = InlineUI{{{.label = "Retry", .id = "retry:1"},
                                                               {.label = "Open", .url = "https://x.io"}}}};
  ASSERT_TRUE(adapter_->Send(ctx_, "C9", linked).has_value());
  EXPECT_EQ(Posts().at(1)["blocks"],
            json::parse(R"([{"type":"actions","block_id":"inline_actions","elements":[
              {"type":"button","text":{"type":"plain_text","text":"Open","emoji":true},"action_id":"btn_1",
               "url":"https://x.io"}]}])"));
}

TEST_F(SlackOutboundTest, EditDeleteAndReactNeedASlackId) {
  EXPECT_THAT(adapter_->DeleteMessage(ctx_, "slack:C1:5.5"), IsOk());
  EXPECT_THAT(adapter_->React(ctx_, "C1:5.5", "tada"), IsOk());
  EXPECT_EQ(fake_.calls("reactions.add")[0].Json(), json::parse(R"({"channel":"C1","name":"tada","timestamp":"5.5"})"));
  for (const char* bad : {"5.5", "slack:C1:", "a:b:c:d", ""}) {
    Status s = adapter_->DeleteMessage(ctx_, bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().message(), "invalid slack message_id \"" + std::string(bad) + "\"");
  }
}

TEST_F(SlackOutboundTest, LongTextsArePostedAsAThread) {
  ASSERT_TRUE(adapter_->Send(ctx_, "C1", {.body = std::string(kMaxMessageBytes, 'a'), .format = MessageFormat::kPlain})
                  .has_value());
  EXPECT_EQ(Posts().size(), 1u) << "exactly 4000 bytes is one message";

  const std::string text = std::string(3000, 'a') + "\n\n" + std::string(1500, 'b') + "\n" + std::string(500, 'c');
  auto r = adapter_->Send(ctx_, "C1",
                          {.body = text,
                           .format = MessageFormat::kPlain,
                           .inline_ui = InlineUI{{{.label = "Open", .url = "https://x.io"}}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1]["text"], std::string(3000, 'a') + "\n\n") << "cut after the blank line";
  EXPECT_FALSE(posts[1].contains("thread_ts"));
  EXPECT_EQ(posts[2]["text"], std::string(1500, 'b') + "\n" + std::string(500, 'c'));
  EXPECT_EQ(posts[2]["thread_ts"], "1700000002.000100") << "later parts reply to the first";
  EXPECT_FALSE(posts[2].contains("blocks")) << "no buttons on a split text";
  EXPECT_EQ((*r)->message_id, "slack:C1:1700000003.000100") << "the receipt names the last part";
}

// The caller's record of the parts delivered.
class MemoryPartLog final : public PartLog {
 public:
  std::vector<std::string> Sent() const override { return sent; }
  void Record(const std::string& id) override { sent.push_back(id); }
  std::vector<std::string> sent;
};

// A part refused in the middle of a split text: the retry posts only the
// parts after those in the log, still in the first part's thread.
TEST_F(SlackOutboundTest, ARetriedSplitResumesAfterThePartsPosted) {
  MemoryPartLog log;
  const OutboundMessage m{.body = std::string(3000, 'a') + "\n\n" + std::string(3000, 'b'),
                          .format = MessageFormat::kPlain,
                          .parts = &log};
  fake_.Script("chat.postMessage", {.body = R"({"ok":true,"channel":"C1","ts":"1700000009.000100"})"});
  fake_.Script("chat.postMessage", FakeSlack::SlackError("internal_error"));
  ASSERT_FALSE(adapter_->Send(ctx_, "C1", m).has_value());
  EXPECT_THAT(log.sent, ElementsAre("1700000009.000100"));
  auto r = adapter_->Send(ctx_, "C1", m);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["text"], std::string(3000, 'b'));
  EXPECT_EQ(posts[2]["thread_ts"], "1700000009.000100");
  EXPECT_EQ(log.sent.size(), 2u);
}

TEST(SlackSplit, CutsAtTheBestSeparatorAndNeverInsideACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", 10, {}},
      {"short", 10, {"short"}},
      {"aaaa\nbb\n\ncc dd", 10, {"aaaa\nbb\n\n", "cc dd"}},
      {"aaa. bbb ccc", 10, {"aaa. ", "bbb ccc"}},
      {"aaaa bbbbbbb", 10, {"aaaa ", "bbbbbbb"}},
      {"abcdefghijklmno", 10, {"abcdefghij", "klmno"}},
      {"\nabcdefghij \n\n x", 10, {"\nabcdefghi", "j \n\n x"}},
      {"aaaaaaaa\xc3\xa9zz", 9, {"aaaaaaaa", "\xc3\xa9zz"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitMessage(c.text, c.limit), c.want) << c.text;
}

TEST_F(SlackOutboundTest, AttachmentsAreUploadedBeforeTheText) {
  OutboundMessage files{.attachments = {{.data = "one", .name = "a.txt"}, {.url = "https://skip"}, {.data = "two"}}};
  auto r = adapter_->Send(ctx_, "C1", files);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->message_id, "") << "an attachment-only send has no message to name";
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(fake_.calls("files.getUploadURLExternal")[1].Json()["filename"], "file");
  EXPECT_TRUE(Posts().empty());

  fake_.Script("files.getUploadURLExternal", FakeSlack::SlackError("not_allowed"));
  OutboundMessage two{.attachments = {{.data = "x", .name = "x"}, {.data = "y", .name = "y"}}};
  auto failed = adapter_->Send(ctx_, "C1", two);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to upload 1/2 files: get upload URL: slack api: not_allowed");

  fake_.Script("files.getUploadURLExternal", FakeSlack::SlackError("not_allowed"));
  two.body = "with text";
  ASSERT_TRUE(adapter_->Send(ctx_, "C1", two).has_value()) << "the text still goes";
  EXPECT_EQ(Posts().size(), 1u);
}

TEST(SlackRender, BlocksAsMrkdwn) {
  const std::vector<ContentBlock> blocks = {{.type = "text", .text = "**a**"},
                                            {.type = "code", .text = "x < y", .language = "go"},
                                            {.type = "code", .text = "z"},
                                            {.type = "image", .url = "https://i"},
                                            {.type = "card", .text = "*c*"}};
  EXPECT_EQ(RenderBlocks(blocks), "*a*\n\n```go\nx < y\n```\n\n```\nz\n```\n\n_c_");
}

}  // namespace
}  // namespace ostrel::channel::slack
