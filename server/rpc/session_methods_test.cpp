/*
 * Runs the handlers against a JSON-lines store in a temporary directory, through a wrapper that
 * can be told to fail and with a fake clock that makes times exact. The fixture's Call turns
 * success or failure into plain JSON, so that tests can compare either with a literal. Tests that
 * need a conversation save a small tree first and then read it back through session.get to see
 * what was stored. The list handler is tested apart, with a fake lister that records the limit and
 * offset it is given.
 */
#include "server/rpc/session_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "lib/session/jsonl_store.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;

// The JSON-lines store, with faults a test can switch on.
class FaultyStore final : public session::Store {
 public:
  // The wrapped store is borrowed and has to outlive this one.
  explicit FaultyStore(session::Store& next) : next_(next) {}
  Status Append(const Context& c, std::string_view k, const std::vector<session::Message>& m) override {
    return next_.Append(c, k, m);
  }
  Status Delete(const Context& c, std::string_view k) override {
    // Fails before the wrapped store is reached, so the session is still there afterwards.
    if (fail_delete) return Fail("disk gone");
    return next_.Delete(c, k);
  }
  Result<session::SessionMetadata> GetMetadata(const Context& c, std::string_view k) override {
    if (fail_metadata) return Fail("metadata unreadable");
    return next_.GetMetadata(c, k);
  }
  Result<std::vector<session::SessionMetadata>> List(const Context& c, const session::ListOptions& o) override {
    return next_.List(c, o);
  }
  Result<session::Session> Load(const Context& c, std::string_view k) override {
    Result<session::Session> s = next_.Load(c, k);
    // Changes the loaded copy and not the stored session, so switching the flag off brings back
    // normal answers.
    if (s && bogus_active) s->active_id = "nowhere";
    return s;
  }
  Status Save(const Context& c, std::string_view k, const session::Session& s) override {
    // Counted so that a test can show that reading a session does not write it.
    ++saves;
    return next_.Save(c, k, s);
  }
  Status SetMetadata(const Context& c, std::string_view k, const session::MetadataUpdate& u) override {
    return next_.SetMetadata(c, k, u);
  }
  bool fail_delete = false, fail_metadata = false, bogus_active = false;
  int saves = 0;

 private:
  session::Store& next_;
};

// `text` is pasted into the JSON as it is, so it must not hold characters that need escaping, such
// as quotes. `second` is added to the fake clock's start: 3 shows up as 00:00:03Z in an answer.
session::Message Msg(std::string id, std::string parent, std::string role, std::string text, int second) {
  session::Message m;
  m.id = std::move(id);
  m.parent_id = std::move(parent);
  m.role = std::move(role);
  m.content = R"([{"text":")" + text + R"(","type":"text"}])";
  m.created_at = testing::FakeClock::kDefaultStart + std::chrono::seconds(second);
  return m;
}

class SessionMethodsTest : public ::testing::Test {
 protected:
  SessionMethodsTest() {
    // No active writer is passed, so session.navigate takes the path that saves the whole tree.
    handler_ = std::make_unique<SessionHandler>(SessionHandler::Deps{&store_, &index_, nullptr, &clock_});
  }

  // A (user) with two answers B1 and B2, B2 added later and active.
  void SaveForkedTree() {
    session::Session s;
    // The stored order decides the sibling index: B1 gets 0 and B2 gets 1.
    s.messages = {Msg("A", "", "user", "q", 1), Msg("B1", "A", "assistant", "one", 2),
                  Msg("B2", "A", "assistant", "<two>", 3)};
    s.messages[2].model = "m1";
    s.messages[2].meta = json{{"k", "v"}};
    s.active_id = "B2";
    ASSERT_THAT(store_.Save(ctx_, "s1", s), testing::IsOk());
  }
  json Call(std::string_view method, const std::string& params) {
    Reply r = handler_->Call(ctx_, method, params);
    // Failures take the form of an object with code and message, so one comparison checks both.
    if (!r.ok()) return json{{"code", r.code}, {"message", r.message}};
    // Encoded and parsed again, so tests see what would be sent rather than the handler's value in
    // memory.
    return json::parse(Encode(*r.result));
  }
  static std::vector<std::string> Ids(const json& answer) {
    std::vector<std::string> ids;
    for (const json& m : answer["messages"]) ids.push_back(m["id"]);
    return ids;
  }

  const Context ctx_ = Context::Background();
  testing::FakeClock clock_;
  // Members are built in the order declared: the directory before the store that uses it, and that
  // store before its wrapper. Reordering them would hand out references to objects not yet built.
  testing::TempDir dir_;
  session::JSONLStore jsonl_{dir_.path().string()};
  FaultyStore store_{jsonl_};
  gateway::runstore::SessionIndex index_;
  std::unique_ptr<SessionHandler> handler_;
};

TEST_F(SessionMethodsTest, UnknownKeyIsANewSession) {
  Reply r = handler_->Call(ctx_, "session.get", R"({"session_key":"fresh"})");
  ASSERT_TRUE(r.ok()) << r.message;
  // Compared as text because parsing into json would lose the order of the keys.
  EXPECT_EQ(Encode(*r.result),
            R"({"metadata":{"session_key":"fresh","status":"active","message_count":0,"branch_count":0,)"
            R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"},)"
            R"("tree":{"session_key":"fresh","root_id":"","current_leaf":"","node_count":0,"leaves":null,)"
            R"("branch_count":0,"max_depth":0},"messages":[],"active_id":"","is_new":true})");
  EXPECT_EQ(store_.saves, 0);
  // A second get still finds a new session, since the first one stored nothing.
  EXPECT_EQ(Call("session.get", R"({"session_key":"fresh"})")["is_new"], true);
}

TEST_F(SessionMethodsTest, ActiveBranchWithSiblings) {
  SaveForkedTree();
  // Registers a run for the session, which session.get has to add as active_run.
  index_.Set("s1", "run9", "running");
  json got = Call("session.get", R"({"session_key":"s1"})");
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"A", "B2"}));
  // A is the only root, so it has neither siblings nor a parent to report.
  EXPECT_FALSE(got["messages"][0].contains("sibling_info"));
  EXPECT_FALSE(got["messages"][0].contains("parent_id"));
  const json& b2 = got["messages"][1];
  EXPECT_EQ(b2["sibling_info"], json::parse(R"({"total":2,"index":1,"ids":["B1","B2"]})"));
  EXPECT_EQ(b2["content"], json::parse(R"([{"text":"<two>","type":"text"}])"));
  EXPECT_EQ(b2["text_content"], "<two>");
  EXPECT_EQ(b2["model"], "m1");
  EXPECT_EQ(b2["meta"], json::parse(R"({"k":"v"})"));
  EXPECT_EQ(b2["created_at"], "2025-01-01T00:00:03Z");
  EXPECT_EQ(got["active_id"], "B2");
  EXPECT_EQ(got["is_new"], false);
  EXPECT_EQ(got["active_run"], json::parse(R"({"run_id":"run9","status":"running"})"));
  // The tree counts all three messages, B1 included, although the active branch shows two.
  EXPECT_EQ(got["tree"]["node_count"], 3);
  EXPECT_EQ(got["metadata"]["message_count"], 3);

  json moved = Call("session.navigate", R"({"session_key":"s1","message_id":"B1"})");
  EXPECT_EQ(Ids(moved), (std::vector<std::string>{"A", "B1"}));
  // B1 takes the place of B2 on the branch and comes first in stored order, hence index 0 of the
  // same pair.
  EXPECT_EQ(moved["messages"][1]["sibling_info"]["index"], 0);
  EXPECT_EQ(moved["tree"]["current_leaf"], "B1");
  // session.navigate passes on just the tree, the messages and the active id.
  EXPECT_FALSE(moved.contains("metadata"));
  EXPECT_FALSE(moved.contains("active_run"));
  EXPECT_EQ(Call("session.get", R"({"session_key":"s1"})")["active_id"], "B1");  // stored

  // A message that has children can be made active too. The branch then ends at A, and
  // current_leaf names A although B1 and B2 lie below it.
  json inner = Call("session.navigate", R"({"session_key":"s1","message_id":"A"})");
  EXPECT_EQ(Ids(inner), (std::vector<std::string>{"A"}));
  EXPECT_EQ(inner["tree"]["current_leaf"], "A");
  // The leaves are B1 and B2, but the active message is A, so neither may be marked active.
  for (const json& leaf : inner["tree"]["leaves"]) EXPECT_EQ(leaf["is_active"], false);

  EXPECT_EQ(Call("session.navigate", R"({"session_key":"s1","message_id":"nope"})"),
            json::parse(R"({"code":-32000,"message":"message not found"})"));
}

TEST_F(SessionMethodsTest, NavigateToLeafOpensTheBranchDownToItsLatestMessage) {
  // B has two follow-up questions C1 and C2; C1 has two answers, the later
  // one (E1) stored before the earlier.
  session::Session s;
  // Below C1 the leaves are E1 (second 7, index 3) and D1 (second 4, index 4), so E1 must win by
  // time and not by position. D2 lies under C2, outside the chosen branch.
  s.messages = {Msg("A", "", "user", "q", 1),      Msg("B", "A", "assistant", "a", 2),
                Msg("C1", "B", "user", "first", 3), Msg("E1", "C1", "assistant", "newer", 7),
                Msg("D1", "C1", "assistant", "older", 4), Msg("C2", "B", "user", "edited", 5),
                Msg("D2", "C2", "assistant", "answer", 6)};
  s.active_id = "D2";
  ASSERT_THAT(store_.Save(ctx_, "s3", s), testing::IsOk());

  json opened = Call("session.navigate", R"({"session_key":"s3","message_id":"C1","to_leaf":true})");
  EXPECT_EQ(Ids(opened), (std::vector<std::string>{"A", "B", "C1", "E1"}));
  EXPECT_EQ(opened["active_id"], "E1");
  EXPECT_EQ(opened["tree"]["current_leaf"], "E1");
  // C1 and C2 share the parent B, and C1 is stored first.
  EXPECT_EQ(opened["messages"][2]["sibling_info"]["index"], 0);
  EXPECT_EQ(Call("session.get", R"({"session_key":"s3"})")["active_id"], "E1");  // stored

  // A leaf stays itself; without the flag an inner message ends the branch.
  EXPECT_EQ(Call("session.navigate", R"({"session_key":"s3","message_id":"D2","to_leaf":true})")["active_id"], "D2");
  // The active message was D2 just before, so this also shows a move from one branch to the middle
  // of another.
  EXPECT_EQ(Call("session.navigate", R"({"session_key":"s3","message_id":"C1","to_leaf":false})")["active_id"], "C1");
  // A string in place of a bool fails the whole request; it is not read as false.
  EXPECT_EQ(Call("session.navigate", R"({"session_key":"s3","message_id":"C1","to_leaf":"yes"})"),
            json::parse(R"({"code":-32602,"message":"invalid params"})"));
}

TEST_F(SessionMethodsTest, BranchMarkersAreHidden) {
  session::Session s;
  s.messages = {Msg("A", "", "user", "q", 1), Msg("B", "A", "assistant", "a", 2)};
  session::Message marker;
  marker.id = "M";
  marker.parent_id = "B";
  marker.role = "system";
  marker.content = "[]";
  marker.meta = json{{"branch_marker", true}};
  // M sits between B and C, so the active branch runs A, B, M, C and has to pass through the
  // marker to reach the root.
  s.messages.push_back(marker);
  s.messages.push_back(Msg("C", "M", "user", "again", 4));
  s.active_id = "C";
  ASSERT_THAT(store_.Save(ctx_, "s2", s), testing::IsOk());
  json got = Call("session.get", R"({"session_key":"s2"})");
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"A", "B", "C"}));
  // Hidden from the messages but still a node: three messages are listed, four are counted.
  EXPECT_EQ(got["tree"]["node_count"], 4);
}

TEST_F(SessionMethodsTest, Errors) {
  SaveForkedTree();
  struct Case {
    std::string name, method, params;
    int code;
    std::string message;
  };
  // Empty params do not decode at all, whereas null decodes as no params and so gets as far as the
  // missing key. The unknown session is the one case here that is refused by the store and not by
  // the checks before it.
  const Case cases[] = {
      {"get without params", "session.get", "", kCodeInvalidParams, "invalid params"},
      {"get with null params", "session.get", "null", kCodeInvalidParams, "session_key is required"},
      {"delete empty key", "session.delete", R"({"session_key":""})", kCodeInvalidParams,
       "session_key is required"},
      {"navigate without message", "session.navigate", R"({"session_key":"s1"})", kCodeInvalidParams,
       "message_id is required"},
      {"update nothing", "session.update", R"({"session_key":"s1","title":null})", kCodeInvalidParams,
       "nothing to update: provide title or status"},
      {"update bad status", "session.update", R"({"session_key":"s1","status":"closed"})", kCodeInvalidParams,
       "invalid status: closed"},
      {"update unknown session", "session.update", R"({"session_key":"ghost","title":"x"})", kCodeApplication,
       "session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.params), (json{{"code", c.code}, {"message", c.message}}));
  }

  // Faults are switched on one at a time and cleared before the next, so that an earlier one
  // cannot answer in its place.
  store_.bogus_active = true;
  EXPECT_EQ(Call("session.get", R"({"session_key":"s1"})")["message"],
            "session has messages but no active branch (corrupted ActiveID)");
  store_.bogus_active = false;
  // This error is not "not found", so default metadata must not cover it up.
  store_.fail_metadata = true;
  EXPECT_EQ(Call("session.get", R"({"session_key":"s1"})"),
            json::parse(R"({"code":-32603,"message":"get metadata failed: metadata unreadable"})"));
  store_.fail_metadata = false;
  store_.fail_delete = true;
  EXPECT_EQ(Call("session.delete", R"({"session_key":"s1"})"),
            json::parse(R"({"code":-32603,"message":"delete failed: disk gone"})"));

  // Default Deps hold no store, which is checked before the params are decoded.
  SessionHandler unconfigured(SessionHandler::Deps{});
  EXPECT_EQ(unconfigured.Call(ctx_, "session.get", R"({"session_key":"s1"})").message,
            "session store not configured");
}

TEST_F(SessionMethodsTest, UpdateAndDelete) {
  SaveForkedTree();
  json titled = Call("session.update", R"({"session_key":"s1","title":"Trip","status":"archived"})");
  EXPECT_EQ(titled["metadata"]["title"], "Trip");
  EXPECT_EQ(titled["metadata"]["status"], "archived");
  // An empty title is a value and clears the stored one, unlike the null in the Errors test, which
  // counts as not given. The status is not sent and so stays archived.
  json cleared = Call("session.update", R"({"session_key":"s1","title":""})");
  EXPECT_FALSE(cleared["metadata"].contains("title"));
  EXPECT_EQ(cleared["metadata"]["status"], "archived");

  EXPECT_EQ(Call("session.delete", R"({"session_key":"s1"})"), json::parse(R"({"deleted":true})"));
  // A key that was never stored gets the same answer as one just deleted.
  EXPECT_EQ(Call("session.delete", R"({"session_key":"never"})"), json::parse(R"({"deleted":true})"));
  // Once deleted, the key behaves like an unknown one.
  EXPECT_EQ(Call("session.get", R"({"session_key":"s1"})")["is_new"], true);
}

class FakeLister final : public gateway::sessionlist::FullLister {
 public:
  void Add(std::string_view, std::string_view) override {}
  gateway::sessionlist::KeyPage List(const Context&, int, int) override { return {}; }
  Result<gateway::sessionlist::InfoPage> ListFull(const Context&, int limit, int offset) override {
    // Recorded before the fault is checked, so failing calls are listed too.
    calls.emplace_back(limit, offset);
    if (fail) return Fail("db down");
    gateway::sessionlist::InfoPage page;
    // Row "b" has no title, so the encoded row must lack that key.
    page.sessions = {{.session_key = "a", .title = "T", .status = "active", .message_count = 2},
                     {.session_key = "b", .status = "deleted"}};
    // Differs from the two rows above, so the test can tell a total that is passed on from one
    // that is counted.
    page.total = 1;
    return page;
  }
  std::vector<std::pair<int, int>> calls;
  bool fail = false;
};

TEST(SessionListHandlerTest, PagesAndActiveRuns) {
  FakeLister lister;
  gateway::runstore::SessionIndex index;
  // Only "b" has a run, so row "a" must come back without the active_run fields.
  index.Set("b", "r2", "accepted");
  SessionListHandler h({&lister, &index});
  const Context ctx = Context::Background();
  Reply r = h.Call(ctx, "session.list", R"({"limit":5,"offset":10})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Encode(*r.result),
            R"({"sessions":[{"session_key":"a","title":"T","status":"active","message_count":2},)"
            R"({"session_key":"b","status":"deleted","active_run_id":"r2","active_run_status":"accepted"}],)"
            R"("total":1})");

  // None of these may fail, and each has to end up as limit 20 and offset 0. In the last one the
  // valid limit 5 is dropped together with the bad offset.
  for (std::string params : {"", "null", R"({"limit":0})", R"({"limit":-3})", R"({"limit":101})",
                             R"({"limit":"ten"})", R"({"offset":-1})", R"({"limit":5,"offset":"x"})"}) {
    ASSERT_TRUE(h.Call(ctx, "session.list", params).ok());
  }
  // One entry for the first call, then eight for the params in the loop.
  EXPECT_THAT(lister.calls, ::testing::ElementsAre(::testing::Pair(5, 10), ::testing::Pair(20, 0),
                                                   ::testing::Pair(20, 0), ::testing::Pair(20, 0),
                                                   ::testing::Pair(20, 0), ::testing::Pair(20, 0),
                                                   ::testing::Pair(20, 0), ::testing::Pair(20, 0),
                                                   ::testing::Pair(20, 0)));
  lister.fail = true;
  // Empty params are accepted here, so the error can come only from the lister.
  EXPECT_EQ(h.Call(ctx, "session.list", "").message, "list sessions: db down");
  EXPECT_EQ(SessionListHandler({}).Call(ctx, "session.list", "").message, "session list not configured");
}

}  // namespace
}  // namespace ostrel::rpc
