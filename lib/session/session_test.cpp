/*
 * Pins down a conversation stored as a tree of messages linked by parent IDs: numbering, growing
 * and branching it, rewriting parts of it, and reading paths and statistics back. Tests build a
 * session by hand with Msg and Make or grow it with AddMessage, then compare IDs, parents and the
 * active message, which together decide the history a reader sees. Table-driven tests name the
 * failing row through SCOPED_TRACE. The message-ID counter outlives a single test, so expectations
 * on it are relative to a number drawn first.
 */
#include "lib/session/session.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::session {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An empty `parent` means a root when the message is stored through Make, but "below the active
// message" when it goes through AddMessage. The creation time is set here, so tests of time
// filling start from a bare Message instead.
Message Msg(std::string id, std::string parent, std::string role = "user") {
  Message m;
  m.id = std::move(id);
  m.parent_id = std::move(parent);
  m.role = std::move(role);
  m.content = "[]";
  m.created_at = Now();
  return m;
}

// A session holding `messages` in this storage order, active `active`.
Session Make(std::vector<Message> messages, std::string active) {
  Session s;
  // The fields are set directly rather than through AddMessage, which would fill empty parents
  // with the active ID. This lets tests store several roots, orphans, duplicate IDs, cycles and a
  // dangling active ID.
  s.messages = std::move(messages);
  s.active_id = std::move(active);
  return s;
}

// Keeps the order of the input, so comparisons with ElementsAre check storage or path order as
// well as content.
std::vector<std::string> IDs(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.id);
  return out;
}

std::vector<std::string> Parents(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.parent_id);
  return out;
}

// Draws a real ID and thereby uses it up: each call moves the counter on by one, which later
// expectations must count in.
uint64_t NextNumber() { return *ParseMessageIDNum(NewMessageID()); }

// ---- Identifiers ----------------------------------------------------------

TEST(MessageIDTest, ParsesOnlyPositiveDecimalNumbers) {
  struct Case {
    std::string name, id;
    std::optional<uint64_t> want;
  };
  // The accepted range ends slightly below the 64-bit maximum 18446744073709551615. With the
  // digits 1844674407370955160 read, a final 9 is still taken, but 1844674407370955161 is refused
  // before its last digit, so numbers ending in 10 to 15 fail although they would fit. Zero is
  // refused in every spelling, while leading zeros before a positive number are dropped.
  const Case cases[] = {
      {"plain", "msg_41", 41},
      {"leading zeros", "msg_007", 7},
      {"largest accepted", "msg_18446744073709551609", 18446744073709551609ULL},
      {"guard cuts before the last digit", "msg_18446744073709551610", std::nullopt},
      {"too large for 64 bits", "msg_18446744073709551616", std::nullopt},
      {"far too large", "msg_99999999999999999999999", std::nullopt},
      {"zero", "msg_0", std::nullopt},
      {"zeros", "msg_000", std::nullopt},
      {"prefix only", "msg_", std::nullopt},
      {"letters", "msg_x", std::nullopt},
      {"digits then letter", "msg_12a", std::nullopt},
      {"sign", "msg_-1", std::nullopt},
      {"other prefix", "MSG_1", std::nullopt},
      {"no prefix", "hello", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMessageIDNum(c.id), c.want);
  }
}

// The expected numbers form one running sequence, so inserting another NewMessageID call shifts
// every later value.
TEST(MessageIDTest, NewIDsCountUpAndBumpRaisesOnly) {
  uint64_t first = NextNumber();
  EXPECT_EQ(NewMessageID(), "msg_" + std::to_string(first + 1));

  // A gap of 1000 puts the bump clearly above the numbers drawn so far. The bumped number itself
  // counts as used, so the next ID is high + 1.
  const uint64_t high = first + 1000;
  BumpIDCounterSingle("msg_" + std::to_string(high));
  EXPECT_EQ(NextNumber(), high + 1);

  // Lower numbers and non-numbers leave the counter alone.
  for (std::string id : {std::string("msg_5"), std::string("msg_x"), std::string("msg_"),
                         std::string("msg_0"), std::string("hello"),
                         std::string("msg_18446744073709551616")}) {
    BumpIDCounterSingle(id);
  }
  EXPECT_EQ(NextNumber(), high + 2);

  // The list holds its highest number first and a non-number in between: the counter must follow
  // the maximum, high + 50, and not the last entry.
  BumpIDCounter({Msg("msg_" + std::to_string(high + 50), ""), Msg("other", ""),
                 Msg("msg_" + std::to_string(high + 10), "")});
  EXPECT_EQ(NextNumber(), high + 51);
  BumpIDCounter({Msg("a", ""), Msg("msg_1", "")});
  EXPECT_EQ(NextNumber(), high + 52);
}

TEST(MessageIDTest, ConcurrentIDsNeverRepeat) {
  // Four threads drawing 2000 IDs each must give 8000 distinct strings; a single repeat makes the
  // set smaller.
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The inner scope makes the jthreads join in their destructors, so that `got` is complete
    // before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads run. Each thread
      // appends only to its own element of `got`, whose outer vector keeps its size, so no lock is
      // needed.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Bumping with a low number while others draw checks that a late bump cannot set the
          // counter back and cause repeats.
          if (i % 100 == 0) BumpIDCounterSingle("msg_1");
          got[t].push_back(NewMessageID());
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// ---- Adding, navigating, branching ------------------------------------------

TEST(SessionTest, NewSessionIsEmptyVersion2) {
  Session s;
  EXPECT_EQ(s.version, 2);
  EXPECT_THAT(s.messages, IsEmpty());
  EXPECT_EQ(s.active_id, "");
  // With an empty active ID there is no message to start the walk from, so the history is empty
  // rather than an error.
  EXPECT_THAT(s.LinearHistory(), IsEmpty());
}

TEST(SessionTest, AddMessageChainsFillsAndKeepsGivenParent) {
  Session s;
  // ID, parent and creation time are left unset so that AddMessage has to fill them. With no
  // active message yet, the parent stays empty and the message becomes a root.
  Message root;
  root.role = "user";
  s.AddMessage(root);
  ASSERT_EQ(s.messages.size(), 1u);
  // A copy, not a reference: the next AddMessage may reallocate the vector and leave a reference
  // dangling.
  const Message first = s.messages[0];
  EXPECT_TRUE(ParseMessageIDNum(first.id).has_value());
  EXPECT_EQ(first.parent_id, "");
  EXPECT_NE(first.created_at, kZeroTime);
  EXPECT_EQ(s.active_id, first.id);

  Message child;
  child.role = "assistant";
  s.AddMessage(child);
  EXPECT_EQ(s.messages[1].parent_id, first.id);
  EXPECT_EQ(s.active_id, s.messages[1].id);

  // A given parent stays, even one that is not in the session.
  s.AddMessage(Msg("x", "nowhere"));
  EXPECT_EQ(s.messages[2].parent_id, "nowhere");
  EXPECT_EQ(s.active_id, "x");
  // The walk from "x" finds no message "nowhere" and ends there, so the earlier two messages are
  // not part of this history.
  EXPECT_THAT(IDs(s.LinearHistory()), ElementsAre("x"));
}

TEST(SessionTest, DuplicateIDLaterMessageWins) {
  Session s = Make({Msg("a", ""), Msg("b", "a"), Msg("b", "")}, "b");
  // The index points to the second "b", a root.
  EXPECT_THAT(IDs(s.LinearHistory()), ElementsAre("b"));
  EXPECT_EQ(s.Find("b")->parent_id, "");
  // The empty parent is filled with the active ID "b", which again resolves to the second "b"; had
  // the first one been used, "a" would appear in the path.
  s.AddMessage(Msg("c", ""));
  EXPECT_THAT(IDs(s.LinearHistory()), ElementsAre("b", "c"));
}

TEST(SessionTest, NavigateOnlyToKnownMessages) {
  Session s = Make({Msg("a", ""), Msg("b", "a")}, "b");
  // An empty ID is refused like an unknown one, so Navigate cannot be used to clear the active
  // message.
  EXPECT_FALSE(s.Navigate(""));
  EXPECT_FALSE(s.Navigate("zzz"));
  EXPECT_EQ(s.active_id, "b");
  EXPECT_TRUE(s.Navigate("a"));
  EXPECT_EQ(s.active_id, "a");
  EXPECT_THAT(IDs(s.LinearHistory()), ElementsAre("a"));
}

TEST(SessionTest, BranchAddsMarkerUnderGivenMessage) {
  Session s = Make({Msg("a", ""), Msg("b", "a", "assistant"), Msg("c", "b")}, "c");
  // For an unknown message Branch returns an empty string and changes nothing: no marker is stored
  // and the active message stays.
  EXPECT_EQ(s.Branch("unknown"), "");
  EXPECT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.active_id, "c");

  std::string marker = s.Branch("b");
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(s.active_id, marker);
  const Message* m = s.Find(marker);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->parent_id, "b");
  EXPECT_EQ(m->role, "system");
  EXPECT_EQ(m->content, "[]");
  EXPECT_EQ(m->meta, nlohmann::json({{"branch_marker", true}}));
  EXPECT_TRUE(IsBranchMarker(*m));

  // Branch made the marker active, so "d" lands below it. The new history leaves out "c", which
  // remains stored on the old branch.
  s.AddMessage(Msg("d", ""));
  EXPECT_THAT(IDs(s.LinearHistory()), ElementsAre("a", "b", marker, "d"));
}

TEST(SessionTest, BranchMarkerNeedsSystemRoleAndBooleanTrue) {
  struct Case {
    std::string name, role;
    nlohmann::json meta;
    bool want;
  };
  // The flag must be a JSON boolean: the text "true" and the number 1 do not count. Null metadata
  // must give false instead of failing on the lookup.
  const Case cases[] = {
      {"marker", "system", {{"branch_marker", true}}, true},
      {"false", "system", {{"branch_marker", false}}, false},
      {"text true", "system", {{"branch_marker", "true"}}, false},
      {"number", "system", {{"branch_marker", 1}}, false},
      {"user role", "user", {{"branch_marker", true}}, false},
      {"no meta", "system", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Msg("m", "", c.role);
    m.meta = c.meta;
    EXPECT_EQ(IsBranchMarker(m), c.want);
  }
}

// ---- Replacing and removing -------------------------------------------------

TEST(SessionTest, ReplaceRange) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string active;
    std::vector<std::string> run;
    std::vector<std::string> want_ids, want_parents;
    std::string want_active;
  };
  const std::vector<Message> chain = {Msg("a", ""), Msg("b", "a"), Msg("c", "b"), Msg("d", "c")};
  // In the branch case both "x" (below b) and "d" (below c) end up under "s". In the last case "b"
  // is stored before its parent "a"; "s" then goes after "a" instead of into b's old slot, giving
  // z, a, s, c.
  const Case cases[] = {
      {"middle of chain", chain, "d", {"b", "c"},
       {"a", "s", "d"}, {"", "a", "s"}, "d"},
      {"from the root", chain, "d", {"a", "b"},
       {"s", "c", "d"}, {"", "s", "c"}, "d"},
      {"active inside the run", chain, "c", {"b", "c"},
       {"a", "s", "d"}, {"", "a", "s"}, "s"},
      {"no active message", chain, "", {"c"},
       {"a", "b", "s", "d"}, {"", "a", "b", "s"}, "s"},
      {"branch starting inside the run",
       {Msg("a", ""), Msg("b", "a"), Msg("x", "b"), Msg("c", "b"), Msg("d", "c")}, "d", {"b", "c"},
       {"a", "s", "x", "d"}, {"", "a", "s", "s"}, "d"},
      {"parent later in storage order",
       {Msg("z", ""), Msg("b", "a"), Msg("a", ""), Msg("c", "b")}, "c", {"b"},
       {"z", "a", "s", "c"}, {"", "", "a", "s"}, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Make(c.messages, c.active);
    std::vector<Message> run;
    // Find must succeed here because its result is dereferenced, so each ID in a case's run has to
    // occur in its messages.
    for (const std::string& id : c.run) run.push_back(*s.Find(id));
    // The parent "ignored" must not survive: ReplaceRange sets the parent itself, as the wanted
    // parents show.
    Message summary = Msg("s", "ignored", "user");
    s.ReplaceRange(run, summary);
    EXPECT_THAT(IDs(s.messages), ElementsAreArray(c.want_ids));
    EXPECT_THAT(Parents(s.messages), ElementsAreArray(c.want_parents));
    EXPECT_EQ(s.active_id, c.want_active);
  }
}

TEST(SessionTest, ReplaceRangeFillsReplacementAndIgnoresEmptyRun) {
  Session s = Make({Msg("a", ""), Msg("b", "a")}, "b");
  s.ReplaceRange({}, Msg("s", ""));
  EXPECT_THAT(IDs(s.messages), ElementsAre("a", "b"));

  // Neither ID nor creation time is given, so both must be filled in. As "b" is active and
  // replaced, the generated ID also has to become the active one.
  s.ReplaceRange({*s.Find("b")}, Message{.role = "user"});
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_TRUE(ParseMessageIDNum(s.messages[1].id).has_value());
  EXPECT_NE(s.messages[1].created_at, kZeroTime);
  EXPECT_EQ(s.active_id, s.messages[1].id);
  EXPECT_THAT(IDs(s.LinearHistory()), ElementsAre("a", s.messages[1].id));
}

// An exchange is an active assistant message whose stored parent is a user message. Each row
// breaks one part of this, and a refusal must leave messages and active ID as they were.
TEST(SessionTest, RemoveLastTurnRefusesWhenNotAnExchange) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string active;
  };
  const Case cases[] = {
      {"no active", {Msg("u", ""), Msg("a", "u", "assistant")}, ""},
      {"unknown active", {Msg("u", ""), Msg("a", "u", "assistant")}, "zz"},
      {"active is user", {Msg("a", "", "assistant"), Msg("u", "a")}, "u"},
      {"active is system", {Msg("u", ""), Msg("s", "u", "system")}, "s"},
      {"parent missing", {Msg("a", "gone", "assistant")}, "a"},
      {"parent is assistant", {Msg("p", "", "assistant"), Msg("a", "p", "assistant")}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Make(c.messages, c.active);
    EXPECT_FALSE(s.RemoveLastTurn());
    EXPECT_EQ(IDs(s.messages), IDs(c.messages));
    EXPECT_EQ(s.active_id, c.active);
  }
}

TEST(SessionTest, RemoveLastTurnTakesBackPairAndReparents) {
  // u1 - a1 - u2 - a2, with a branch x hanging off a2 and y off u2.
  Session s = Make({Msg("u1", ""), Msg("a1", "u1", "assistant"), Msg("u2", "a1"),
                    Msg("y", "u2", "system"), Msg("a2", "u2", "assistant"), Msg("x", "a2")},
                   "a2");
  // Removing u2 and a2 leaves y and x without their parents. Both move up to a1, the parent of the
  // removed user message, which also becomes active.
  ASSERT_TRUE(s.RemoveLastTurn());
  EXPECT_THAT(IDs(s.messages), ElementsAre("u1", "a1", "y", "x"));
  EXPECT_THAT(Parents(s.messages), ElementsAre("", "u1", "a1", "a1"));
  EXPECT_EQ(s.active_id, "a1");

  // The very first exchange leaves no active message.
  Session first = Make({Msg("u", ""), Msg("a", "u", "assistant")}, "a");
  ASSERT_TRUE(first.RemoveLastTurn());
  EXPECT_THAT(first.messages, IsEmpty());
  EXPECT_EQ(first.active_id, "");
  EXPECT_THAT(first.LinearHistory(), IsEmpty());
}

// ---- Paths, forks, leaves, trees ----------------------------------------------

TEST(SessionTest, ForkCopiesPathAsLinearSession) {
  // The root has a parent outside the session and "x" is a sibling off the path, so the fork must
  // clear the first parent and leave "x" out.
  Session s = Make({Msg("a", "outside"), Msg("b", "a"), Msg("x", "a"), Msg("c", "b")}, "c");
  s.messages[1].meta = {{"k", 1}};
  s.messages[1].model = "m";

  Session fork = s.Fork("b");
  EXPECT_EQ(fork.version, 2);
  EXPECT_THAT(IDs(fork.messages), ElementsAre("a", "b"));
  EXPECT_THAT(Parents(fork.messages), ElementsAre("", "a"));
  EXPECT_EQ(fork.active_id, "b");
  EXPECT_EQ(fork.messages[1].meta, nlohmann::json({{"k", 1}}));
  EXPECT_EQ(fork.messages[1].model, "m");
  EXPECT_EQ(s.messages[0].parent_id, "outside");  // the source is untouched

  // An empty ID stands for the active message, here "c", whereas an unknown ID yields an empty
  // session.
  Session active = s.Fork("");
  EXPECT_THAT(IDs(active.messages), ElementsAre("a", "b", "c"));

  Session unknown = s.Fork("nope");
  EXPECT_EQ(unknown.version, 2);
  EXPECT_THAT(unknown.messages, IsEmpty());
  EXPECT_EQ(unknown.active_id, "");
}

TEST(SessionTest, LeavesInStorageOrder) {
  // "a" and "b" are parents of other messages and so are not leaves; "x" comes before "c" because
  // it is stored earlier, whatever branch is active.
  Session s = Make({Msg("a", ""), Msg("x", "a"), Msg("b", "a"), Msg("c", "b")}, "c");
  EXPECT_THAT(IDs(s.Leaves()), ElementsAre("x", "c"));
  Session empty;
  EXPECT_THAT(empty.Leaves(), IsEmpty());
}

TEST(SessionTest, GetTree) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string active;
    std::string want_root;
    int want_nodes, want_branches, want_depth;
    std::vector<std::tuple<std::string, int, std::string, bool>> want_leaves;
  };
  // Depth counts steps from the root, so a chain of three has depth 2. A missing parent counts as
  // one step, which gives an orphan depth 1, and an orphan serves as root when there is no real
  // one. In the last row "b" is stored before its parent and "a" is still found as root.
  const Case cases[] = {
      {"empty", {}, "", "", 0, 0, 0, {}},
      {"empty with dangling active", {}, "msg_9", "", 0, 0, 0, {}},
      {"chain of three", {Msg("a", ""), Msg("b", "a", "assistant"), Msg("c", "b")}, "c",
       "a", 3, 1, 2, {{"c", 2, "user", true}}},
      {"two branches",
       {Msg("a", ""), Msg("b", "a", "assistant"), Msg("m", "a", "system"), Msg("d", "m")}, "b",
       "a", 4, 2, 2, {{"b", 1, "assistant", true}, {"d", 2, "user", false}}},
      {"orphan is a root of depth one",
       {Msg("o", "missing", "assistant")}, "o", "o", 1, 1, 1, {{"o", 1, "assistant", true}}},
      {"root after orphan in storage order",
       {Msg("b", "a"), Msg("a", ""), Msg("o", "gone")}, "zz", "a", 3, 2, 1,
       {{"b", 1, "user", false}, {"o", 1, "user", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Make(c.messages, c.active);
    TreeInfo t = s.GetTree("key-1");
    EXPECT_EQ(t.session_key, "key-1");
    // The active ID is passed through unchanged, even when no stored message has it.
    EXPECT_EQ(t.current_leaf, c.active);
    EXPECT_EQ(t.root_id, c.want_root);
    EXPECT_EQ(t.node_count, c.want_nodes);
    EXPECT_EQ(t.branch_count, c.want_branches);
    EXPECT_EQ(t.max_depth, c.want_depth);
    // Stops this test on a size mismatch, since the loop indexes the wanted leaves by the same
    // `i`.
    ASSERT_EQ(t.leaves.size(), c.want_leaves.size());
    for (size_t i = 0; i < t.leaves.size(); ++i) {
      const auto& [id, depth, role, active] = c.want_leaves[i];
      EXPECT_EQ(t.leaves[i].id, id);
      EXPECT_EQ(t.leaves[i].depth, depth);
      EXPECT_EQ(t.leaves[i].last_role, role);
      EXPECT_EQ(t.leaves[i].is_active, active);
    }
  }
}

TEST(SessionTest, DanglingActiveIDGivesEmptyHistory) {
  Session s = Make({Msg("a", ""), Msg("b", "a")}, "msg_999");
  EXPECT_THAT(s.LinearHistory(), IsEmpty());
  EXPECT_EQ(s.GetTree("k").current_leaf, "msg_999");
}

TEST(SessionTest, CollectBranchMessages) {
  // a - b - x   and   a - c - y
  const std::vector<Message> tree = {Msg("a", ""), Msg("b", "a"), Msg("c", "a"), Msg("x", "b"),
                                     Msg("y", "c")};
  struct Case {
    std::string name, from, target;
    std::vector<std::string> want;
  };
  // The result is the part of the path to `from` that lies below the last message shared with the
  // path to `target`, root side first. For x and y the paths are a, b, x and a, c, y; they share
  // "a", leaving b, x.
  const Case cases[] = {
      {"sibling branches", "x", "y", {"b", "x"}},
      {"other way", "y", "x", {"c", "y"}},
      {"from lies on target path", "b", "x", {}},
      {"same message", "x", "x", {}},
      {"empty from", "", "y", {}},
      {"empty target", "x", "", {}},
      {"unknown target", "x", "zz", {}},
      {"unknown from", "zz", "y", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "x" is active in every case, yet an empty `from` gives nothing: unlike Fork, there is no
    // fallback to the active message.
    Session s = Make(tree, "x");
    EXPECT_THAT(IDs(s.CollectBranchMessages(c.from, c.target)), ElementsAreArray(c.want));
  }
  // Separate trees: the whole branch of `from` up to its root.
  Session two = Make({Msg("r1", ""), Msg("p", "r1"), Msg("r2", ""), Msg("q", "r2")}, "p");
  EXPECT_THAT(IDs(two.CollectBranchMessages("p", "q")), ElementsAre("r1", "p"));
}

TEST(SessionTest, CyclesAreCut) {
  // a -> b -> c -> a: every message has a parent, so the walks must stop by
  // their guards.
  Session s = Make({Msg("a", "c"), Msg("b", "a"), Msg("c", "b")}, "c");
  std::vector<Message> history = s.LinearHistory();
  // The walk goes c, b, a and c again before the limit ends it, so "c" occurs twice. PathTo,
  // checked below, returns each message once.
  EXPECT_EQ(history.size(), 4u);  // N+1 collected messages
  EXPECT_EQ(history.back().id, "c");
  EXPECT_THAT(IDs(s.PathTo("c")), ElementsAre("a", "b", "c"));
  TreeInfo t = s.GetTree("k");
  // Every message in the cycle is a parent and every parent exists, so there is neither a leaf nor
  // a root to report.
  EXPECT_EQ(t.branch_count, 0);
  EXPECT_EQ(t.root_id, "");
  Session other = Make({Msg("a", "c"), Msg("b", "a"), Msg("c", "b"), Msg("t", "")}, "c");
  // Four messages are stored, so the limit is five, although the cycle itself has only three.
  EXPECT_EQ(other.CollectBranchMessages("c", "t").size(), 5u);  // N+1
  // A leaf hanging off a cycle gets a finite depth.
  Session leaf = Make({Msg("a", "b"), Msg("b", "a"), Msg("l", "a")}, "l");
  TreeInfo lt = leaf.GetTree("k");
  ASSERT_EQ(lt.leaves.size(), 1u);
  // The depth stops at 3, the number of stored messages, instead of growing with each turn around
  // a and b.
  EXPECT_EQ(lt.leaves[0].depth, 3);
}

}  // namespace
}  // namespace ostrel::session
