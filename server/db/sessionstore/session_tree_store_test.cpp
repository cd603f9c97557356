/*
 * Exercises the session store against a migrated PostgreSQL database: a test writes through the
 * store, or through raw SQL where it needs a state the store would not make, and reads back
 * through Load, GetMetadata and direct row counts. The fixture builds one store on the base
 * class's pool and a fake clock, which feeds only the creation times of messages that lack one.
 * Small helpers make messages with fixed times, so load order and leaf counts can be worked out by
 * hand. Later tests measure how many rows a save reads, and run writer threads against one session
 * to check that nothing is lost and the counts still match.
 */
#include "server/db/sessionstore/session_tree_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/session/content.h"
#include "server/db/errors.h"
#include "server/db/migrate.h"
#include "server/db/pg_fixture_test.h"
#include "server/db/pool.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/pg.h"

namespace ostrel::db::sessionstore {
namespace {

using ::ostrel::session::Message;
using ::ostrel::session::MetadataUpdate;
using ::ostrel::session::SessionMetadata;
using ::ostrel::session::Timestamp;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The 123456 microseconds make the time no whole number of milliseconds, so the equality checks on
// created_at would fail if storage kept anything coarser than microseconds.
const Timestamp kT0 = FakeClock::kDefaultStart + 123456us;

// The text is pasted into the JSON as it stands, so it must already be valid inside a JSON string.
// The NUL test uses this to pass an escape sequence through.
Message Msg(std::string id, std::string parent, Timestamp at, std::string text = "hi") {
  Message m;
  m.id = std::move(id);
  m.parent_id = std::move(parent);
  m.role = "user";
  m.content = R"([{"type":"text","text":")" + text + R"("}])";
  m.created_at = at;
  return m;
}

// A chain m1 <- m2 <- m3, one second apart.
std::vector<Message> Chain() {
  // Appending this to a new session leaves m3 active, with three messages and one leaf. The
  // distinct times fix the load order without the tie-break on ID.
  return {Msg("m1", "", kT0), Msg("m2", "m1", kT0 + 1s), Msg("m3", "m2", kT0 + 2s)};
}

// Keeps the order of the input, so an ElementsAre check on the result tests the load order as well
// as the set of messages.
std::vector<std::string> Ids(const std::vector<Message>& messages) {
  std::vector<std::string> ids;
  for (const Message& m : messages) ids.push_back(m.id);
  return ids;
}

// The tests use the key "k" again and again and count on starting without sessions:
// ListDefaultsToFiftyRows, for one, expects exactly the 55 rows it inserts.
class SessionTreeStoreTest : public MigratedPgTest {
 protected:
  // Room for the concurrent writers of one test.
  std::vector<PoolOption> PoolOptions() const override {
    // The concurrency tests run eight writers at once. With one connection each, twelve leaves
    // four for the test's own queries.
    return {[](PoolConfig& c) { c.max_conns = 12; }};
  }
  void SetUp() override {
    MigratedPgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one must
    // stop by itself before it uses a pool that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<SessionTreeStore>(*pool_, SessionTreeStoreOptions{.clock = &clock_});
  }

  // A failed read is recorded as a test failure and yields a default value, so the test goes on to
  // its other checks instead of reading a value that is not there.
  SessionMetadata Meta(std::string_view key) {
    auto m = store_->GetMetadata(ctx_, key);
    EXPECT_THAT(m, IsOk());
    return m.value_or(SessionMetadata{});
  }
  // Runs a real Load, with its side effect of raising the message-ID counter, which
  // LoadRaisesTheIDCounter relies on.
  session::Session MustLoad(std::string_view key) {
    auto s = store_->Load(ctx_, key);
    EXPECT_THAT(s, IsOk());
    return s.value_or(session::Session{});
  }
  // Counts the stored rows without going through the store, so that message_count has something
  // independent to be compared with. A failed query gives -1, which no real count equals. The key
  // becomes part of the SQL text, so pass plain keys without quotes.
  int64_t Rows(std::string_view key) {
    auto v = db().QueryValue("SELECT COUNT(*) FROM session_messages WHERE session_key = '" +
                             std::string(key) + "'");
    return v && *v ? std::stoll(**v) : -1;
  }

  // The store holds a reference to this clock. Members are destroyed in reverse order, so the
  // clock has to stay declared before store_.
  FakeClock clock_;
  std::unique_ptr<SessionTreeStore> store_;
};

TEST_F(SessionTreeStoreTest, EveryKeyedOperationRefusesAnEmptyKey) {
  // The calls run while the table is built, and the loop only looks at their results. Load and
  // GetMetadata return a Result and not a Status, so they are checked after it.
  const std::vector<std::pair<std::string, Status>> cases = {
      {"Append", store_->Append(ctx_, "", Chain())},
      {"Delete", store_->Delete(ctx_, "")},
      {"Save", store_->Save(ctx_, "", session::Session())},
      {"SaveChanges", store_->SaveChanges(ctx_, "", session::Session(), session::Session())},
      {"SetMetadata", store_->SetMetadata(ctx_, "", MetadataUpdate{.title = "t"})},
      {"EnsureExists", store_->EnsureExists(ctx_, "")},
      {"EnsureExistsWithChannel", store_->EnsureExistsWithChannel(ctx_, "", "slack")},
  };
  for (const auto& [name, status] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(status, ErrorIs(session::kErrEmptyKey));
  }
  EXPECT_THAT(store_->Load(ctx_, ""), ErrorIs(session::kErrEmptyKey));
  EXPECT_THAT(store_->GetMetadata(ctx_, ""), ErrorIs(session::kErrEmptyKey));
}

TEST_F(SessionTreeStoreTest, MissingSessionLoadsEmptyAndHasNoMetadata) {
  // A missing key is no error for Load, which gives a usable empty session, while GetMetadata
  // reports it. A caller that must know whether a session exists has to ask for the metadata.
  auto s = store_->Load(ctx_, "nobody");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->version, 2);
  EXPECT_THAT(s->messages, IsEmpty());
  EXPECT_EQ(s->active_id, "");
  EXPECT_THAT(store_->GetMetadata(ctx_, "nobody"), ErrorIs(session::kErrNotFound));
}

TEST_F(SessionTreeStoreTest, AppendMakesTheHeaderAndCounts) {
  ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
  SessionMetadata meta = Meta("k");
  EXPECT_EQ(meta.session_key, "k");
  EXPECT_EQ(meta.status, "active");
  EXPECT_EQ(meta.message_count, 3);
  // Branches are counted as leaves, messages that no other names as parent. In m1 <- m2 <- m3 only
  // m3 is one.
  EXPECT_EQ(meta.branch_count, 1);
  EXPECT_EQ(meta.archived_at, std::nullopt);

  session::Session s = MustLoad("k");
  EXPECT_EQ(s.active_id, "m3");
  EXPECT_THAT(Ids(s.messages), ElementsAre("m1", "m2", "m3"));
  EXPECT_EQ(s.messages[1].parent_id, "m1");
  EXPECT_EQ(s.messages[1].created_at, kT0 + 1s);  // microseconds kept
  // Compared as parsed JSON because JSONB returns its own normalised text, whose spacing differs
  // from what Msg wrote.
  EXPECT_EQ(nlohmann::json::parse(s.messages[0].content),
            nlohmann::json::parse(R"([{"type":"text","text":"hi"}])"));

  // Appending a stored message again adds nothing but makes it active.
  Message again = Msg("m1", "", kT0, "changed");
  ASSERT_THAT(store_->Append(ctx_, "k", {again}), IsOk());
  SessionMetadata after = Meta("k");
  EXPECT_EQ(after.message_count, 3);
  // The header is written even when the message itself is skipped, so updated_at moves though the
  // count stays at 3.
  EXPECT_GT(after.updated_at, meta.updated_at);
  s = MustLoad("k");
  EXPECT_EQ(s.active_id, "m1");
  EXPECT_EQ(nlohmann::json::parse(s.messages[0].content)[0]["text"], "hi");  // unchanged
}

TEST_F(SessionTreeStoreTest, BranchesCountLeaves) {
  std::vector<Message> tree = Chain();
  tree.push_back(Msg("m4", "m1", kT0 + 3s));  // a second child of m1
  // Append does not check parents, so a message naming an unstored one is accepted. Nothing hangs
  // below it, so it counts as a leaf.
  tree.push_back(Msg("orphan", "missing", kT0 + 4s));
  ASSERT_THAT(store_->Append(ctx_, "k", tree), IsOk());
  EXPECT_EQ(Meta("k").message_count, 5);
  EXPECT_EQ(Meta("k").branch_count, 3);  // m3, m4, orphan
}

TEST_F(SessionTreeStoreTest, FailedAppendStoresNothing) {
  // The three failures arise at different steps: the ID check, the database's refusal of the
  // content, and the encoding of the meta. Each must leave neither header nor rows behind.
  std::vector<Message> no_id = Chain();
  no_id[1].id = "";
  Status st = store_->Append(ctx_, "k", no_id);
  EXPECT_THAT(st, ErrorIs(kErrEmptyMessageID));
  EXPECT_EQ(st.error().message(), "session store: append: message has empty ID");
  EXPECT_THAT(store_->GetMetadata(ctx_, "k"), ErrorIs(session::kErrNotFound));

  std::vector<Message> bad_content = Chain();
  // The bad message is the last of three, so finding no rows afterwards shows that the valid m1
  // and m2 were not kept either.
  bad_content[2].content = "not json";
  st = store_->Append(ctx_, "k", bad_content);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("session store: insert message \"k\"/\"m3\": "));
  EXPECT_THAT(store_->GetMetadata(ctx_, "k"), ErrorIs(session::kErrNotFound));
  EXPECT_EQ(Rows("k"), 0);

  std::vector<Message> bad_meta = Chain();
  // Meta has to be a JSON object or absent. An array is turned down under the "marshal meta" step,
  // which names the message.
  bad_meta[0].meta = nlohmann::json::array({1});
  st = store_->Append(ctx_, "k", bad_meta);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("session store: marshal meta \"k\"/\"m1\": "));
  EXPECT_EQ(Rows("k"), 0);

  // An empty list returns before anything is written, so it does not even create the header.
  EXPECT_THAT(store_->Append(ctx_, "k", {}), IsOk());
  EXPECT_THAT(store_->GetMetadata(ctx_, "k"), ErrorIs(session::kErrNotFound));
}

TEST_F(SessionTreeStoreTest, MessageFieldsAndDefaults) {
  Message full = Msg("a", "", kT0);
  full.role = "assistant";
  full.model = "claude";
  full.provider = "anthropic";
  full.meta = {{"branch_marker", true}, {"n", 2}};
  Message empty_meta = Msg("b", "a", kT0 + 1s);
  // An empty object and no meta at all are different values: this one comes back as {}, while the
  // unset meta of the third message comes back null.
  empty_meta.meta = nlohmann::json::object();
  // The zero time means "not given", and the empty content set next is read back as the empty
  // array "[]".
  Message bare = Msg("c", "b", session::kZeroTime);
  bare.content = "";
  // At ten seconds after kT0 the filled-in time is later than those of a and b, so c loads last,
  // where index 2 expects it.
  clock_.Set(kT0 + 10s);
  ASSERT_THAT(store_->Append(ctx_, "k", {full, empty_meta, bare}), IsOk());

  session::Session s = MustLoad("k");
  ASSERT_THAT(s.messages, SizeIs(3));
  EXPECT_EQ(s.messages[0].role, "assistant");
  EXPECT_EQ(s.messages[0].model, "claude");
  EXPECT_EQ(s.messages[0].provider, "anthropic");
  EXPECT_EQ(s.messages[0].meta, full.meta);
  EXPECT_EQ(s.messages[1].meta, nlohmann::json::object());  // stored as {}
  EXPECT_TRUE(s.messages[2].meta.is_null());
  EXPECT_EQ(s.messages[2].content, "[]");
  EXPECT_EQ(s.messages[2].created_at, kT0 + 10s);  // the clock's time
}

// A tool call's arguments may carry U+0000, which jsonb cannot hold: the
// message is stored with the replacement character instead of failing the
// append (and with it the run that produced it).
TEST_F(SessionTreeStoreTest, NulCharactersAreStoredAsReplacementCharacters) {
  // In the raw string the backslash stays, so the content carries the JSON escape for U+0000 and
  // not a NUL byte. Content is passed as text and meta as a JSON value, so each needs its own
  // check.
  Message m = Msg("a", "", kT0, R"(x\u0000y)");
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "p".
  m.meta = {{"args", std::string("p\0q", 3)}};
  ASSERT_THAT(store_->Append(ctx_, "k", {m}), IsOk());
  session::Session s = MustLoad("k");
  ASSERT_THAT(s.messages, SizeIs(1));
  EXPECT_EQ(nlohmann::json::parse(s.messages[0].content)[0]["text"], "x\uFFFDy");
  EXPECT_EQ(s.messages[0].meta["args"], "p\uFFFDq");
}

TEST_F(SessionTreeStoreTest, LoadOrdersByTimeThenIdText) {
  ASSERT_THAT(
      store_->Append(ctx_, "k",
                     {Msg("msg_9", "", kT0), Msg("msg_10", "", kT0), Msg("early", "", kT0 - 1s)}),
      IsOk());
  // The two messages of equal time are ordered by ID as text, where "1" comes before "9", so
  // msg_10 precedes msg_9 despite its larger number. The one appended last comes first because its
  // time is a second earlier.
  EXPECT_THAT(Ids(MustLoad("k").messages), ElementsAre("early", "msg_10", "msg_9"));
}

TEST_F(SessionTreeStoreTest, LoadRaisesTheIDCounter) {
  ASSERT_THAT(store_->Append(ctx_, "k", {Msg("msg_987654", "", kT0)}), IsOk());
  // Called for its effect on the ID counter; the session itself is not needed. Without the raise,
  // a new ID could repeat one that is already stored.
  MustLoad("k");
  EXPECT_GT(session::ParseMessageIDNum(session::NewMessageID()).value_or(0), 987654u);
}

TEST_F(SessionTreeStoreTest, UnreadableMetaFailsTheWholeLoad) {
  ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
  // Written with SQL because Append refuses meta that is not an object. The damaged message is the
  // middle one, so the load must fail although m1 and m3 are readable.
  ASSERT_THAT(db().Exec("UPDATE session_messages SET meta = '[1]' WHERE id = 'm2'"), IsOk());
  auto s = store_->Load(ctx_, "k");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(),
              StartsWith("session store: scan message \"k\": unmarshal meta for message \"m2\": "));
  // JSON null in the column counts as no meta.
  ASSERT_THAT(db().Exec("UPDATE session_messages SET meta = 'null' WHERE id = 'm2'"), IsOk());
  EXPECT_TRUE(MustLoad("k").messages[1].meta.is_null());
}

TEST_F(SessionTreeStoreTest, SaveReplacesMessagesAndKeepsDescriptiveColumns) {
  ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "k", "slack"), IsOk());
  // Archiving also sets archived_at, so title, status, channel and archive time all hold
  // non-default values that the Save below could wipe.
  ASSERT_THAT(store_->SetMetadata(ctx_, "k", MetadataUpdate{.title = "Trip", .status = "archived"}),
              IsOk());

  session::Session replacement;
  // The second x1 differs in time and text. Had it won, x1 would carry kT0 + 5s and load after x2,
  // so both the order and the time below tell which copy was kept.
  replacement.messages = {Msg("x1", "", kT0), Msg("x2", "x1", kT0 + 1s),
                          Msg("x1", "", kT0 + 5s, "dup")};
  replacement.active_id = "x2";
  ASSERT_THAT(store_->Save(ctx_, "k", replacement), IsOk());

  session::Session s = MustLoad("k");
  EXPECT_THAT(Ids(s.messages), ElementsAre("x1", "x2"));  // the first of two x1 wins
  EXPECT_EQ(s.messages[0].created_at, kT0);
  EXPECT_EQ(s.active_id, "x2");
  SessionMetadata meta = Meta("k");
  EXPECT_EQ(meta.message_count, 2);
  EXPECT_EQ(meta.branch_count, 1);
  EXPECT_EQ(meta.title, "Trip");
  EXPECT_EQ(meta.status, "archived");
  EXPECT_EQ(meta.channel_id, "slack");
  EXPECT_NE(meta.archived_at, std::nullopt);
}

TEST_F(SessionTreeStoreTest, SaveChangesWritesTheDifferenceOnly) {
  ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
  session::Session base = MustLoad("k");
  // Another writer adds a message after the load.
  ASSERT_THAT(store_->Append(ctx_, "k", {Msg("w1", "m3", kT0 + 3s)}), IsOk());
  // The append above made w1 active. Unless m3 is put back, the save would see an active message
  // other than the loaded one, take it for a navigation, and leave it in place instead of moving
  // to m4.
  ASSERT_THAT(store_->SetActiveMessage(ctx_, "k", "m3"), IsOk());

  // The caller summarises m1..m2 into s1 (m3 moves below it) and adds m4.
  session::Session mine = base;
  Message summary = Msg("s1", "", kT0, "summary");
  summary.meta = nlohmann::json{{"compacted", true}};
  // Drops m1 and m2 from the copy and hangs m3 below the summary, so the save has a removal, an
  // addition and a changed parent to write in one go.
  mine.ReplaceRange({mine.messages[0], mine.messages[1]}, summary);
  mine.AddMessage(Msg("m4", "m3", kT0 + 4s));
  ASSERT_THAT(store_->SaveChanges(ctx_, "k", base, mine), IsOk());

  session::Session s = MustLoad("k");
  // The order follows the times: s1 at kT0, m3 two seconds later, w1 three and m4 four. That w1 is
  // there shows the save did not take a message missing from the caller's copy for a removed one.
  EXPECT_THAT(Ids(s.messages), ElementsAre("s1", "m3", "w1", "m4"));
  EXPECT_EQ(s.Find("m3")->parent_id, "s1");
  EXPECT_EQ(s.Find("s1")->meta["compacted"], true);
  EXPECT_EQ(s.active_id, "m4");  // the stored active message was still the loaded one
  EXPECT_EQ(Meta("k").message_count, 4);
  EXPECT_EQ(Meta("k").branch_count, 2);  // w1, m4

  // A session nobody stored yet is made; one deleted since the load is not
  // brought back.
  session::Session fresh;
  fresh.AddMessage(Msg("n1", "", kT0));
  // An empty base says that nothing was stored at load time, so a missing header is no sign of a
  // deletion and the session is created.
  ASSERT_THAT(store_->SaveChanges(ctx_, "new", session::Session(), fresh), IsOk());
  EXPECT_THAT(Ids(MustLoad("new").messages), ElementsAre("n1"));
  session::Session loaded = MustLoad("new");
  ASSERT_THAT(store_->Delete(ctx_, "new"), IsOk());
  session::Session more = loaded;
  more.AddMessage(Msg("n2", "n1", kT0 + 1s));
  // Here the base held n1, so the missing header means the session was deleted meanwhile. The call
  // still succeeds; that nothing was written shows only in the two checks below.
  ASSERT_THAT(store_->SaveChanges(ctx_, "new", loaded, more), IsOk());
  EXPECT_THAT(store_->GetMetadata(ctx_, "new"), ErrorIs(session::kErrNotFound));
  EXPECT_EQ(Rows("new"), 0);
}

// A turn's first message is stored by the load that starts the turn: below
// the active message as a load resolves it, under a free ID, with the
// counts kept, and a new conversation is made for it.
TEST_F(SessionTreeStoreTest, LoadAddingStoresTheMessageWithTheLoad) {
  // The wanted parent and ID describe the returned session, and the test then compares the stored
  // one with it. The wanted branch count is that of the stored header.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string id;                // the ID asked for
    std::string want_parent;
    std::string want_id;
    int64_t want_branches;
  };
  const Case cases[] = {
      {"a new conversation", [] {}, "n1", "", "n1", 1},
      {"below the active message", [&] { ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk()); }, "n1", "m3",
       "n1", 1},
      {"a new branch below an inner active message",
       [&] {
         ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
         // With m2 active, the new message becomes a sibling of m3. Both are leaves, hence two
         // branches.
         ASSERT_THAT(store_->SetActiveMessage(ctx_, "k", "m2"), IsOk());
       },
       "n1", "m2", "n1", 2},
      {"an ID the conversation holds", [&] {
         // The requested msg_7 is taken, and the highest number in the session is 40, so the
         // message gets msg_41. The number comes from the session's own IDs, so it does not depend
         // on how far other tests raised the shared counter.
         ASSERT_THAT(store_->Append(ctx_, "k", {Msg("msg_7", "", kT0), Msg("msg_40", "msg_7", kT0 + 1s)}), IsOk());
       },
       "msg_7", "msg_40", "msg_41", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one key, so each starts by clearing it. In the first round there is nothing
    // to delete, which also succeeds.
    ASSERT_THAT(store_->Delete(ctx_, "k"), IsOk());
    c.setup();
    const int64_t rows_before = Rows("k");
    // The parent given here must be replaced by the active message. The time lies after those the
    // setups use, so the new message also loads last.
    Result<session::Session> got = store_->LoadAdding(ctx_, "k", Msg(c.id, "ignored", kT0 + 10s, "question"));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->active_id, c.want_id);
    ASSERT_NE(got->Find(c.want_id), nullptr);
    EXPECT_EQ(got->Find(c.want_id)->parent_id, c.want_parent);
    EXPECT_EQ(session::TextContent(got->Find(c.want_id)->content), "question");
    // What was returned is what is stored, the counts included.
    session::Session stored = MustLoad("k");
    EXPECT_EQ(Ids(stored.messages), Ids(got->messages));
    EXPECT_EQ(stored.active_id, c.want_id);
    // Exactly one row is added, even where the requested ID was already in use: the older message
    // keeps its row.
    EXPECT_EQ(Rows("k"), std::max<int64_t>(rows_before, 0) + 1);
    EXPECT_EQ(Meta("k").message_count, Rows("k"));
    EXPECT_EQ(Meta("k").branch_count, c.want_branches);
  }
}

// A save moves the header's counts by what it changed; they must come out
// as a recount of the stored messages would, whatever the change's shape.
TEST_F(SessionTreeStoreTest, SaveChangesKeepsTheCountsOfEveryShapeOfChange) {
  struct Case {
    std::string name;
    std::function<void(session::Session&)> change;
  };
  // The store holds m1 <- m2 <- m3 <- w1 when each change is saved, though the caller never saw
  // w1. Adding b below m1 gives leaves w1 and b. Removing m3 leaves m2 and w1 as leaves, and
  // removing m2 leaves m1 and w1. Moving m3 below m1 makes m2 a leaf beside w1.
  const Case cases[] = {
      {"a second child of an inner message", [](session::Session& s) { s.messages.push_back(Msg("b", "m1", kT0 + 5s)); }},
      {"a leaf removed", [](session::Session& s) { std::erase_if(s.messages, [](const Message& m) { return m.id == "m3"; }); }},
      {"an inner message removed, its child left without parent",
       [](session::Session& s) { std::erase_if(s.messages, [](const Message& m) { return m.id == "m2"; }); }},
      {"a leaf moved below the root", [](session::Session& s) { s.messages[2].parent_id = "m1"; }},
      {"a child added below a removed message",
       [](session::Session& s) {
         // After this change m1, m2, w1 and c remain. Both w1 and c name the removed m3 as parent,
         // so they and m2 are the three leaves.
         std::erase_if(s.messages, [](const Message& m) { return m.id == "m3"; });
         s.messages.push_back(Msg("c", "m3", kT0 + 5s));
       }},
      {"a message another writer stored meanwhile",
       [](session::Session& s) { s.messages.push_back(Msg("w1", "m1", kT0 + 5s)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session, k0, k1 and so on, so rows and counts of one cannot carry
    // over into the next.
    const std::string key = "k" + std::to_string(n++);
    ASSERT_THAT(store_->Append(ctx_, key, Chain()), IsOk());
    session::Session base = MustLoad(key);
    // In the loaded copy m3 is a leaf, but in the store it now has a child. Counted from the copy
    // alone, removing m3 would swap one leaf for another and leave the count at 1, while the
    // stored rows have two.
    ASSERT_THAT(store_->Append(ctx_, key, {Msg("w1", "m3", kT0 + 3s)}), IsOk());  // another writer
    session::Session mine = base;
    c.change(mine);
    ASSERT_THAT(store_->SaveChanges(ctx_, key, base, mine), IsOk());

    const std::string where = "session_key = '" + key + "'";
    // Recounts the leaves from the rows: those whose ID no row of the same session names as
    // parent. The value arrives as text, so the header's count is turned into text to compare.
    auto leaves = db().QueryValue(
        "SELECT COUNT(*) FROM session_messages m WHERE m." + where +
        " AND NOT EXISTS (SELECT 1 FROM session_messages c WHERE c." + where + " AND c.parent_id = m.id)");
    ASSERT_THAT(leaves, IsOk());
    SessionMetadata meta = Meta(key);
    EXPECT_EQ(meta.message_count, Rows(key));
    EXPECT_EQ(std::to_string(meta.branch_count), leaves->value_or(""));
  }
}

// A turn's save in a long conversation reads the messages it touches, not
// the conversation: it once recounted all of them, and the leaf count's
// cached plan paired every message with every other. The function runs
// generic plans, made without the values at hand, so a statement that named
// the session and a set of its messages would scan the session: the
// removals and rewrites are measured too.
TEST_F(SessionTreeStoreTest, SaveChangesInALongSessionReadsOnlyTheMessagesItTouches) {
  // Headers go in first because the message rows belong to them. The counts of 'long' must be
  // right from the start, since a save moves them by its difference and does not recount. ANALYZE
  // gives the planner the statistics its choice of plan rests on.
  ASSERT_THAT(db().Exec("INSERT INTO sessions (session_key, active_id, message_count, branch_count) "
                        "SELECT 'other' || g, '', 0, 0 FROM generate_series(1, 200) g;"
                        "INSERT INTO sessions (session_key, active_id, message_count, branch_count) "
                        "VALUES ('long', 'm2000', 2000, 1);"
                        "INSERT INTO session_messages (session_key, id, parent_id, role, content) "
                        "SELECT 'long', 'm' || g, CASE WHEN g = 1 THEN '' ELSE 'm' || (g - 1) END, 'user', '[]' "
                        "FROM generate_series(1, 2000) g;"
                        // Many short sessions beside it, as a real store holds: the
                        // planner's average session is then a few messages long.
                        "INSERT INTO session_messages (session_key, id, parent_id, role, content) "
                        "SELECT 'other' || g, m, CASE WHEN m = 'a' THEN '' ELSE 'a' END, 'user', '[]' "
                        "FROM generate_series(1, 200) g, unnest(ARRAY['a', 'b']) m; ANALYZE session_messages;"),
              IsOk());
  // Eight saves on one connection, each a turn below the last, so that the
  // ninth and tenth run the plans the first ones cached. The ninth appends a
  // turn; the tenth rewrites an old message, removes the ninth's and appends
  // another in its place.
  auto read = db().QueryValue(R"(
    CREATE TEMP TABLE read_rows (n BIGINT);
    DO $$ DECLARE before BIGINT; parent TEXT := 'm2000'; BEGIN
      FOR i IN 1..9 LOOP
        SELECT seq_tup_read + idx_tup_fetch INTO before FROM pg_stat_xact_user_tables WHERE relname = 'session_messages';
        PERFORM session_save_changes('long', parent, false, 't' || i, '{}', 0, ARRAY['t' || i], ARRAY[parent],
                                     ARRAY['user'], ARRAY['[]'], ARRAY[''], ARRAY[''], ARRAY[''], ARRAY[0]::int8[]);
        parent := 't' || i;
      END LOOP;
      INSERT INTO read_rows SELECT seq_tup_read + idx_tup_fetch - before FROM pg_stat_xact_user_tables
                            WHERE relname = 'session_messages';
      SELECT seq_tup_read + idx_tup_fetch INTO before FROM pg_stat_xact_user_tables WHERE relname = 'session_messages';
      PERFORM session_save_changes('long', 't9', false, 't10', ARRAY['t9'], 1, ARRAY['m1000', 't10'],
                                   ARRAY['m999', 't8'], ARRAY['user', 'user'], ARRAY['[{"text": "new"}]', '[]'],
                                   ARRAY['', ''], ARRAY['', ''], ARRAY['', ''], ARRAY[0, 0]::int8[]);
      INSERT INTO read_rows SELECT seq_tup_read + idx_tup_fetch - before FROM pg_stat_xact_user_tables
                            WHERE relname = 'session_messages';
    END $$;
    SELECT string_agg(n::text, ' ') FROM read_rows)");
  // The script takes the table's read counters for the current transaction before and after a
  // save, adding rows read by sequential scans to rows fetched through indexes. As `before` is set
  // anew in each round of the loop, the first number covers the ninth save alone, and the second
  // covers the tenth.
  ASSERT_THAT(read, IsOk());
  ASSERT_TRUE(read->has_value());
  int64_t append = 0, rewrite = 0;
  // The two numbers arrive as one string with a space between them; a result of 2 means both were
  // read.
  ASSERT_EQ(std::sscanf((*read)->c_str(), "%ld %ld", &append, &rewrite), 2) << **read;
  // The limits leave room for the lookups around the touched messages, yet lie far below the 2000
  // rows that a single pass over the session would read.
  EXPECT_LT(append, 20);
  EXPECT_LT(rewrite, 30);
  SessionMetadata meta = Meta("long");
  // Nine saves add t1 to t9 to the 2000 messages. The tenth removes t9 and adds t10, so the count
  // stays at 2009, and with t10 below t8 the session is still one chain with a single leaf.
  EXPECT_EQ(meta.message_count, 2009);
  EXPECT_EQ(meta.branch_count, 1);
  session::Session loaded = MustLoad("long");
  EXPECT_EQ(loaded.active_id, "t10");
  const auto rewritten = std::ranges::find(loaded.messages, std::string("m1000"), &Message::id);
  ASSERT_NE(rewritten, loaded.messages.end());
  // Can be compared as text because the new content was already written in JSONB's own spacing.
  EXPECT_EQ(rewritten->content, R"([{"text": "new"}])");
  EXPECT_EQ(std::ranges::count(loaded.messages, std::string("t9"), &Message::id), 0);
}

TEST_F(SessionTreeStoreTest, ActiveIDOnLoad) {
  struct Case {
    std::string name;
    std::string saved_active;
    std::string loaded_active;
  };
  const Case cases[] = {
      {"names a message", "m2", "m2"},
      {"names no message: the last by time", "gone", "m3"},
      {"empty stays empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::Session s;
    // Listed out of time order on purpose: m2 is last in the list but m3 is last by time, so the
    // case with an unknown active ID shows which of the two Load goes by.
    s.messages = {Msg("m3", "m2", kT0 + 2s), Msg("m1", "", kT0), Msg("m2", "m1", kT0 + 1s)};
    s.active_id = c.saved_active;
    ASSERT_THAT(store_->Save(ctx_, "k", s), IsOk());
    session::Session loaded = MustLoad("k");
    EXPECT_EQ(loaded.active_id, c.loaded_active);
    EXPECT_THAT(loaded.messages, SizeIs(3));
  }
  session::Session empty;
  // Saving an empty session removes the messages but keeps the header, so the metadata can still
  // be read, with both counts at zero. Delete would remove the header too.
  ASSERT_THAT(store_->Save(ctx_, "k", empty), IsOk());
  EXPECT_EQ(Meta("k").message_count, 0);
  EXPECT_EQ(Meta("k").branch_count, 0);
  EXPECT_THAT(MustLoad("k").messages, IsEmpty());
}

TEST_F(SessionTreeStoreTest, FailedSaveLeavesTheStoredSession) {
  ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
  session::Session bad;
  bad.messages = {Msg("x1", "", kT0), Msg("x2", "x1", kT0)};
  // The database refuses this content under the "insert message" step. As x1 is valid, the checks
  // below show that the removal of the old messages and the insertion of x1 are undone together.
  bad.messages[1].content = "{broken";
  bad.active_id = "x2";
  Status st = store_->Save(ctx_, "k", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("session store: insert message \"k\"/\"x2\": "));
  session::Session s = MustLoad("k");
  EXPECT_THAT(Ids(s.messages), ElementsAre("m1", "m2", "m3"));
  EXPECT_EQ(s.active_id, "m3");
  EXPECT_EQ(Meta("k").message_count, 3);
}

TEST_F(SessionTreeStoreTest, SetMetadataTitleStatusAndArchiveTime) {
  ASSERT_THAT(store_->EnsureExists(ctx_, "k"), IsOk());
  ASSERT_THAT(store_->SetMetadata(ctx_, "k", MetadataUpdate{.status = "archived"}), IsOk());
  SessionMetadata archived = Meta("k");
  EXPECT_EQ(archived.status, "archived");
  ASSERT_NE(archived.archived_at, std::nullopt);

  ASSERT_THAT(store_->SetMetadata(ctx_, "k", MetadataUpdate{.status = "archived"}), IsOk());
  // An empty optional compares less than any time, so this also fails if the second archiving had
  // cleared the value.
  EXPECT_GT(Meta("k").archived_at, archived.archived_at);  // archiving again renews it

  ASSERT_THAT(store_->SetMetadata(ctx_, "k", MetadataUpdate{.title = "Only title"}), IsOk());
  EXPECT_EQ(Meta("k").title, "Only title");
  EXPECT_NE(Meta("k").archived_at, std::nullopt);  // a title leaves the archive time

  ASSERT_THAT(store_->SetMetadata(ctx_, "k", MetadataUpdate{.status = "idle"}), IsOk());
  EXPECT_EQ(Meta("k").status, "idle");
  EXPECT_EQ(Meta("k").archived_at, std::nullopt);
  EXPECT_EQ(Meta("k").title, "Only title");

  // The status is checked before the database is reached, so the valid title in the same update is
  // not stored either.
  Status closed = store_->SetMetadata(ctx_, "k", MetadataUpdate{.title = "x", .status = "closed"});
  EXPECT_THAT(closed, ErrorIs(kErrInvalidStatus));
  EXPECT_EQ(closed.error().message(), "session store: invalid status \"closed\"");
  EXPECT_EQ(Meta("k").title, "Only title");

  EXPECT_THAT(store_->SetMetadata(ctx_, "missing", MetadataUpdate{.title = "t"}),
              ErrorIs(session::kErrNotFound));
  // With neither field set the call returns before it looks for the session, so even a missing key
  // succeeds.
  EXPECT_THAT(store_->SetMetadata(ctx_, "missing", MetadataUpdate{}), IsOk());
}

TEST_F(SessionTreeStoreTest, ListFiltersOrdersAndPages) {
  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "a", "slack"), IsOk());
  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "b", "telegram"), IsOk());
  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "c", "slack"), IsOk());
  // Sets the agent directly in the table to give the agent filter something to find. The expected
  // order does not hang on this statement, since c was created after b anyway.
  ASSERT_THAT(db().Exec("UPDATE sessions SET agent_id = 'coder' WHERE session_key = 'c'"), IsOk());
  // This last write puts a at the front of the update order. List still returns it, because it
  // filters by status only when asked, whereas ListKeys leaves deleted sessions out.
  ASSERT_THAT(store_->SetMetadata(ctx_, "a", MetadataUpdate{.status = "deleted"}), IsOk());

  // A failed List gives an empty vector here, which cannot match the non-empty lists expected
  // below.
  auto keys = [](const Result<std::vector<SessionMetadata>>& r) {
    std::vector<std::string> out;
    if (r)
      for (const SessionMetadata& m : *r) out.push_back(m.session_key);
    return out;
  };
  // Updated last: a, then c, then b; created last: c, then b, then a.
  EXPECT_THAT(keys(store_->List(ctx_, {})), ElementsAre("a", "c", "b"));
  EXPECT_THAT(keys(store_->List(ctx_, {.order_by = "created_at"})), ElementsAre("c", "b", "a"));
  // An order_by value other than "created_at" is no error; it falls back to the most recent
  // update.
  EXPECT_THAT(keys(store_->List(ctx_, {.order_by = "name"})), ElementsAre("a", "c", "b"));
  EXPECT_THAT(keys(store_->List(ctx_, {.channel_id = "slack"})), ElementsAre("a", "c"));
  EXPECT_THAT(keys(store_->List(ctx_, {.agent_id = "coder"})), ElementsAre("c"));
  EXPECT_THAT(keys(store_->List(ctx_, {.channel_id = "slack", .status = "active"})),
              ElementsAre("c"));
  EXPECT_THAT(keys(store_->List(ctx_, {.limit = 1, .offset = 1})), ElementsAre("c"));
  EXPECT_THAT(store_->List(ctx_, {.status = "idle"}), IsOkAndHolds(IsEmpty()));

  // A negative offset is passed on unchecked, and the database's refusal comes back under the
  // "list" step.
  auto bad = store_->List(ctx_, {.offset = -1});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("session store: list: "));
}

TEST_F(SessionTreeStoreTest, ListDefaultsToFiftyRows) {
  ASSERT_THAT(
      db().Exec("INSERT INTO sessions (session_key) SELECT 's' || g FROM generate_series(1, 55) g"),
      IsOk());
  // A limit of zero means the default of 50. The limit of 60 below returns all 55 rows, so 50 is a
  // default and not a ceiling.
  EXPECT_THAT(store_->List(ctx_, {.limit = 0}), IsOkAndHolds(SizeIs(50)));
  EXPECT_THAT(store_->List(ctx_, {.limit = 60}), IsOkAndHolds(SizeIs(55)));
}

TEST_F(SessionTreeStoreTest, EnsureExistsAndChannels) {
  ASSERT_THAT(store_->EnsureExists(ctx_, "k"), IsOk());
  SessionMetadata first = Meta("k");
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.channel_id, "");
  ASSERT_THAT(store_->EnsureExists(ctx_, "k"), IsOk());
  EXPECT_EQ(Meta("k").updated_at, first.updated_at);  // nothing happens

  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "k", "slack"), IsOk());
  EXPECT_EQ(Meta("k").channel_id, "slack");  // was empty
  // Read after the empty channel was filled in, so the later comparison isolates the second call,
  // which changes nothing but updated_at.
  const Timestamp before = Meta("k").updated_at;
  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "k", "telegram"), IsOk());
  EXPECT_EQ(Meta("k").channel_id, "slack");  // kept
  EXPECT_GT(Meta("k").updated_at, before);

  ASSERT_THAT(store_->EnsureExistsWithChannel(ctx_, "new", "telegram"), IsOk());
  EXPECT_EQ(Meta("new").channel_id, "telegram");
  EXPECT_EQ(Meta("new").status, "active");
}

TEST_F(SessionTreeStoreTest, ListKeysHidesDeletedSessions) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_THAT(store_->EnsureExists(ctx_, k), IsOk());
  ASSERT_THAT(store_->SetMetadata(ctx_, "b", MetadataUpdate{.status = "deleted"}), IsOk());
  // Moves a from the oldest place to the newest. With b hidden, the order becomes a, d, c.
  ASSERT_THAT(store_->SetMetadata(ctx_, "a", MetadataUpdate{.title = "touched"}), IsOk());

  auto page = store_->ListKeys(ctx_, 10, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_THAT(page->keys, ElementsAre("a", "d", "c"));
  EXPECT_EQ(page->total, 3);
  // The second page of size one holds d, while the total stays 3: it is counted apart from the
  // page, so limit and offset do not affect it.
  page = store_->ListKeys(ctx_, 1, 1);
  ASSERT_THAT(page, IsOk());
  EXPECT_THAT(page->keys, ElementsAre("d"));
  EXPECT_EQ(page->total, 3);

  auto bad = store_->ListKeys(ctx_, -1, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("session store: list keys: "));
}

TEST_F(SessionTreeStoreTest, DeleteTakesTheMessagesAlong) {
  ASSERT_THAT(store_->Append(ctx_, "k", Chain()), IsOk());
  // Uses the same message IDs under a second key, since an ID is unique only within its session.
  // The delete must leave these three rows alone.
  ASSERT_THAT(store_->Append(ctx_, "other", Chain()), IsOk());
  ASSERT_THAT(store_->Delete(ctx_, "k"), IsOk());
  EXPECT_EQ(Rows("k"), 0);
  EXPECT_EQ(Rows("other"), 3);
  EXPECT_THAT(store_->GetMetadata(ctx_, "k"), ErrorIs(session::kErrNotFound));
  EXPECT_THAT(store_->Delete(ctx_, "k"), IsOk());
}

// Together 80 writes. Raising the number of writers also means raising the pool size in
// PoolOptions, or writers will wait for connections and not only for the session's lock.
constexpr int kConcurrentWriters = 8;
constexpr int kConcurrentRounds = 10;

// `kConcurrentWriters` threads each make `kConcurrentRounds` writes to the
// session "k", the message "w<writer>_<round>" below the writer's previous
// one (below "root" first); the failures, in no order.
std::vector<Status> WriteSessionConcurrently(
    const std::function<Status(const Context&, const std::string& id, const std::string& parent,
                               std::chrono::seconds offset)>& write) {
  std::vector<Status> failures;
  std::mutex mu;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kConcurrentWriters; ++w) {
    // The writer number is captured by value because the loop goes on changing its variable. The
    // rest is captured by reference, so it must outlive the threads.
    writers.emplace_back([&, w] {
      std::string parent = "root";
      for (int i = 0; i < kConcurrentRounds; ++i) {
        const std::string id = "w" + std::to_string(w) + "_" + std::to_string(i);
        // Each write gets its own deadline, so one stuck behind a lock shows up as a failure in
        // the list instead of hanging the test.
        auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
        // The offsets run from 1 to 10 seconds, so a writer's messages load after the root and in
        // the order they were made.
        Status st = write(ctx, id, parent, std::chrono::seconds(1 + i));
        cancel();
        if (!st) {
          std::lock_guard lock(mu);
          failures.push_back(st);
        }
        parent = id;
      }
    });
  }
  // Destroying a jthread joins it. This must happen before the return, because the threads still
  // add to the failures until they end.
  writers.clear();  // joins
  return failures;
}

TEST_F(SessionTreeStoreTest, ConcurrentAppendsToOneSessionAreAllKept) {
  // Every writer first loads the same active message, so their first
  // messages become siblings: a branch per writer.
  ASSERT_THAT(store_->Append(ctx_, "k", {Msg("root", "", kT0)}), IsOk());
  ASSERT_THAT(WriteSessionConcurrently([&](const Context& ctx, const std::string& id, const std::string& parent,
                                    std::chrono::seconds offset) {
                return store_->Append(ctx, "k", {Msg(id, parent, kT0 + offset)});
              }),
              IsEmpty());
  SessionMetadata meta = Meta("k");
  // The root and 8 times 10 messages make 81. Each writer extends only its own chain, so there are
  // 8 leaves.
  EXPECT_EQ(meta.message_count, 1 + kConcurrentWriters * kConcurrentRounds);
  EXPECT_EQ(meta.branch_count, kConcurrentWriters);
  session::Session s = MustLoad("k");
  EXPECT_THAT(s.messages, SizeIs(1 + kConcurrentWriters * kConcurrentRounds));
  std::set<std::string> last_ids;
  for (int w = 0; w < kConcurrentWriters; ++w)
    last_ids.insert("w" + std::to_string(w) + "_" + std::to_string(kConcurrentRounds - 1));
  // Which writer finishes last is open, but the session's final append must be some writer's last
  // round, so the active ID is one of w0_9 to w7_9.
  EXPECT_TRUE(last_ids.contains(s.active_id)) << s.active_id;
  // The path from the root to the active message is the root and one writer's ten messages, 11 in
  // all.
  EXPECT_THAT(s.LinearHistory(), SizeIs(1 + kConcurrentRounds));
}

// Runs that end at once each save what they added to what they loaded: all
// of it stays, and the counts, taken after each save's lock, match the rows.
TEST_F(SessionTreeStoreTest, ConcurrentSavesOfChangesKeepEveryMessageAndCount) {
  ASSERT_THAT(store_->Append(ctx_, "k", {Msg("root", "", kT0)}), IsOk());
  ASSERT_THAT(WriteSessionConcurrently([&](const Context& ctx, const std::string& id, const std::string& parent,
                                    std::chrono::seconds offset) -> Status {
                // Each round loads afresh, so other writers can store messages between this load
                // and the save. They are absent from both copies and must not be taken for
                // removals.
                Result<session::Session> base = store_->Load(ctx, "k");
                if (!base) return Fail(base.error());
                session::Session mine = *base;
                mine.messages.push_back(Msg(id, parent, kT0 + offset));
                // The message is pushed straight into the list to keep the given parent, so the
                // active ID has to be set by hand.
                mine.active_id = id;
                return store_->SaveChanges(ctx, "k", *base, mine);
              }),
              IsEmpty());
  EXPECT_EQ(Rows("k"), 1 + kConcurrentWriters * kConcurrentRounds);
  SessionMetadata meta = Meta("k");
  EXPECT_EQ(meta.message_count, 1 + kConcurrentWriters * kConcurrentRounds);
  EXPECT_EQ(meta.branch_count, kConcurrentWriters);
  session::Session s = MustLoad("k");
  // Which message ends up active depends on timing, since a save moves it only while the stored
  // one is still the one it loaded. So the test asks only that it names a message of the session.
  EXPECT_NE(s.Find(s.active_id), nullptr) << s.active_id;
}

TEST_F(SessionTreeStoreTest, CancelledContextEndsTheOperation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the calls, so each operation stops at its first step: Append when it opens
  // its transaction, Load when it reads the header. The cause stays recognisable as kErrCanceled
  // beneath the added step name.
  cancel();
  Status st = store_->Append(ctx, "k", Chain());
  EXPECT_THAT(st, ErrorIs(kErrCanceled));
  EXPECT_THAT(st.error().message(), StartsWith("session store: begin tx: "));
  auto loaded = store_->Load(ctx, "k");
  EXPECT_THAT(loaded, ErrorIs(kErrCanceled));
  EXPECT_THAT(loaded.error().message(), StartsWith("session store: load header \"k\": "));
}

}  // namespace
}  // namespace ostrel::db::sessionstore
