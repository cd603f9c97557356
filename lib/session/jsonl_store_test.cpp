/*
 * Exercises the session store on real files in a temporary directory, with a fake clock so that
 * written times can be compared exactly. The path tests build stores of their own and touch no
 * files. The others use a fixture whose store points at a directory that does not exist yet, so
 * they can check what creates it. Reading tests put raw text where the store expects a session and
 * then load it, which lets them present files the store itself would not write. Writing tests
 * compare bytes, modes and reloaded sessions, and one runs appends and loads from several threads.
 */
#include "lib/session/jsonl_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/deep_json.h"

#include "lib/runtime/context.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::session {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::FakeClock;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Timestamp kT = FakeClock::kDefaultStart;

// `text` goes into the JSON as it is, so it must hold no quotes, backslashes or control
// characters. The fixed time keeps the marshalled lines the same from run to run.
Message TextMsg(std::string id, std::string parent, std::string role = "user",
                std::string text = "hi") {
  return Message{.id = std::move(id),
                 .parent_id = std::move(parent),
                 .role = std::move(role),
                 .content = R"([{"text":")" + text + R"(","type":"text"}])",
                 .created_at = kT};
}

std::vector<std::string> MessageIDs(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.id);
  return out;
}

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// rather than crashes.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline drops the line feeds, so a last line with one and a last line without one look alike
// here; a test that cares has to look at ReadAll.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A missing file gives 0, which matches none of the modes expected in these tests. The mask keeps
// the permission bits and drops the file type.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Members are built in declaration order, and store_ comes last because its initialiser uses dir_
// and clock_ and the store goes on using the clock. The fixture does not create "sessions" in
// advance, so a test can tell whether the store did.
class JSONLStoreTest : public ::testing::Test {
 protected:
  JSONLStore& Store() { return store_; }
  fs::path Dir() const { return dir_.path() / "sessions"; }
  fs::path FileOf(std::string_view key) { return store_.SessionPath(key).value(); }
  // Writes `text` as the session file of `key` and loads it.
  Result<Session> LoadText(std::string_view key, std::string_view text) {
    fs::create_directories(Dir());
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // Load opens it. An existing file is truncated, which lets one key be reused for many texts.
    std::ofstream(FileOf(key), std::ios::binary) << text;
    return store_.Load(ctx_, key);
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  FakeClock clock_;
  JSONLStore store_{(dir_.path() / "sessions").string(), {.clock = &clock_}};
};

// ---- Names ------------------------------------------------------------------

TEST(JSONLStorePathTest, NormalModeHashesTheKey) {
  JSONLStore store("/data/s/");
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(store.SessionPath("abc").value(), "/data/s/ba7816bf8f01cfea414140de5dae2223.jsonl");
  EXPECT_EQ(store.MetadataPath("abc").value(),
            "/data/s/ba7816bf8f01cfea414140de5dae2223.meta.json");
  EXPECT_EQ(SafeFilename("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // Keys that would be path tricks in direct mode are just hashed.
  EXPECT_EQ(store.SessionPath("../../etc/passwd").value().parent_path(), "/data/s");
  // An empty base gives a relative name, which resolves in the working directory.
  JSONLStore relative("");
  EXPECT_EQ(relative.SessionPath("abc").value(), "ba7816bf8f01cfea414140de5dae2223.jsonl");
  EXPECT_THAT(store.SessionPath(""), ErrorIs(kErrEmptyKey));
}

TEST(JSONLStorePathTest, DirectModeConfinesFilesToTheBaseDirectory) {
  struct Case {
    std::string name, base, key;
    std::string want_session, want_meta;  // empty: refused
  };
  // "/ab/x.jsonl" shares the characters of "/a" but not the path element, and comes out as
  // "../ab/x.jsonl" relative to the base. "b/../c.jsonl" would normalise to a path inside the base
  // and is refused for its ".." element alone. The NUL case passes a length of 3, as the string
  // would otherwise end after "x".
  const Case cases[] = {
      {"relative key", "/a", "b/run.jsonl", "/a/b/run.jsonl", "/a/b/run.meta.json"},
      {"no extension", "/a", "b/run", "/a/b/run", "/a/b/run.meta.json"},
      {"absolute inside base", "/a", "/a/b/run.jsonl", "/a/b/run.jsonl", "/a/b/run.meta.json"},
      {"dot parts cleaned", "/a/", "./b//c.x.jsonl", "/a/b/c.x.jsonl", "/a/b/c.x.meta.json"},
      {"dotfile", "/a", ".jsonl", "/a/.jsonl", "/a/.meta.json"},
      {"empty base", "", "dir/run.jsonl", "dir/run.jsonl", "dir/run.meta.json"},
      {"dot-dot escapes", "/a", "../x.jsonl", "", ""},
      {"dot-dot inside", "/a", "b/../c.jsonl", "", ""},
      {"absolute elsewhere", "/a", "/etc/passwd", "", ""},
      {"sibling with common prefix", "/a", "/ab/x.jsonl", "", ""},
      {"absolute with empty base", "", "/tmp/x.jsonl", "", ""},
      {"the base itself", "/a", ".", "", ""},
      {"directory", "/a", "b/", "", ""},
      {"nul byte", "/a", std::string("x\0y", 3), "", ""},
      {"a metadata file name", "/a", "other.meta.json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSONLStore store(c.base, {.direct_paths = true});
    Result<fs::path> session = store.SessionPath(c.key);
    // MetadataPath builds on SessionPath, so a refused key must give the same error from both.
    Result<fs::path> meta = store.MetadataPath(c.key);
    if (c.want_session.empty()) {
      EXPECT_THAT(session, ErrorIs(kErrInvalidKey));
      EXPECT_THAT(meta, ErrorIs(kErrInvalidKey));
    } else {
      // The fallback text makes an unexpected refusal show up as a failed comparison instead of an
      // access to a missing value.
      EXPECT_EQ(session.value_or("<refused>"), c.want_session);
      EXPECT_EQ(meta.value_or("<refused>"), c.want_meta);
    }
  }
}

TEST_F(JSONLStoreTest, DirectModeRefusesEscapingKeysForEveryOperation) {
  JSONLStore store(Dir().string(), {.direct_paths = true});
  // From the store's directory this key would name escaped.jsonl in the parent, which is the file
  // looked for after the calls.
  const std::string key = "../escaped.jsonl";
  EXPECT_THAT(store.Append(ctx_, key, {TextMsg("a", "")}), ErrorIs(kErrInvalidKey));
  EXPECT_THAT(store.Save(ctx_, key, Session()), ErrorIs(kErrInvalidKey));
  EXPECT_THAT(store.Load(ctx_, key), ErrorIs(kErrInvalidKey));
  EXPECT_THAT(store.Delete(ctx_, key), ErrorIs(kErrInvalidKey));
  EXPECT_THAT(store.GetMetadata(ctx_, key), ErrorIs(kErrInvalidKey));
  EXPECT_THAT(store.SetMetadata(ctx_, key, {}), ErrorIs(kErrInvalidKey));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.jsonl"));

  // A good key works and lands where it says.
  ASSERT_THAT(store.Append(ctx_, "sub/run.jsonl", {TextMsg("a", "")}), IsOk());
  EXPECT_TRUE(fs::exists(Dir() / "sub" / "run.jsonl"));
}

TEST_F(JSONLStoreTest, EmptyKeyIsRefusedFirst) {
  EXPECT_THAT(Store().Append(ctx_, "", {TextMsg("a", "")}), ErrorIs(kErrEmptyKey));
  // An empty batch alone would succeed; the key is checked before that shortcut.
  EXPECT_THAT(Store().Append(ctx_, "", {}), ErrorIs(kErrEmptyKey));
  EXPECT_THAT(Store().Delete(ctx_, ""), ErrorIs(kErrEmptyKey));
  EXPECT_THAT(Store().GetMetadata(ctx_, ""), ErrorIs(kErrEmptyKey));
  EXPECT_THAT(Store().Load(ctx_, ""), ErrorIs(kErrEmptyKey));
  EXPECT_THAT(Store().Save(ctx_, "", Session()), ErrorIs(kErrEmptyKey));
  EXPECT_THAT(Store().SetMetadata(ctx_, "", {}), ErrorIs(kErrEmptyKey));
}

// ---- Writing ------------------------------------------------------------------

TEST_F(JSONLStoreTest, LoadOfMissingKeyIsEmptyAndCreatesNothing) {
  Result<Session> s = Store().Load(ctx_, "nobody");
  ASSERT_THAT(s, IsOk());
  // With no header to read, the version is the default of a new Session.
  EXPECT_EQ(s->version, 2);
  EXPECT_THAT(s->messages, IsEmpty());
  EXPECT_EQ(s->active_id, "");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(JSONLStoreTest, SaveWritesExactFileAndMetadata) {
  Session s;
  s.AddMessage(TextMsg("msg_1", ""));
  s.AddMessage(TextMsg("msg_2", "msg_1", "assistant", "a<b>"));
  s.AddMessage(TextMsg("msg_3", "msg_1", "assistant"));
  // Makes the active message differ from the last one, so the header line shows that active_id is
  // written as set and not derived from the order of messages.
  s.Navigate("msg_2");
  s.version = 0;  // written as 2
  ASSERT_THAT(Store().Save(ctx_, "chat", s), IsOk());

  const fs::path file = FileOf("chat");
  EXPECT_THAT(Lines(file),
              ElementsAre(R"({"active_id":"msg_2","version":2})",
                          R"({"id":"msg_1","role":"user","content":[{"text":"hi","type":"text"}],"created_at":"2025-01-01T00:00:00Z"})",
                          R"({"id":"msg_2","parent_id":"msg_1","role":"assistant","content":[{"text":"a\u003cb\u003e","type":"text"}],"created_at":"2025-01-01T00:00:00Z"})",
                          R"({"id":"msg_3","parent_id":"msg_1","role":"assistant","content":[{"text":"hi","type":"text"}],"created_at":"2025-01-01T00:00:00Z"})"));
  EXPECT_EQ(ReadAll(file).back(), '\n');
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(Dir()), 0700u);

  const fs::path meta = Store().MetadataPath("chat").value();
  EXPECT_EQ(ModeOf(meta), 0600u);
  // Two branches, because msg_2 and msg_3 are both children of msg_1 and neither has a child.
  // Fields with no value, such as the title, do not appear, and the text ends without a line feed.
  EXPECT_EQ(ReadAll(meta),
            "{\n"
            "  \"session_key\": \"chat\",\n"
            "  \"status\": \"active\",\n"
            "  \"message_count\": 3,\n"
            "  \"branch_count\": 2,\n"
            "  \"created_at\": \"2025-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"2025-01-01T00:00:00Z\"\n"
            "}");

  Result<Session> back = Store().Load(ctx_, "chat");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->version, 2);
  EXPECT_EQ(back->active_id, "msg_2");
  ASSERT_EQ(back->messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(MarshalMessage(back->messages[i]).value(), MarshalMessage(s.messages[i]).value());
  }
}

TEST_F(JSONLStoreTest, SaveOfEmptySessionUsesNowForCreatedAt) {
  // Moves now away from kT, so that created_at can be told apart from the fixed message time.
  clock_.Advance(std::chrono::hours{1});
  ASSERT_THAT(Store().Save(ctx_, "empty", Session()), IsOk());
  EXPECT_EQ(Lines(FileOf("empty")), std::vector<std::string>{R"({"active_id":"","version":2})"});
  Result<SessionMetadata> md = Store().GetMetadata(ctx_, "empty");
  ASSERT_THAT(md, IsOk());
  EXPECT_EQ(md->created_at, kT + std::chrono::hours{1});
  EXPECT_EQ(md->message_count, 0);
  EXPECT_EQ(md->branch_count, 0);
}

TEST_F(JSONLStoreTest, TwoAppendsGiveFiveLines) {
  ASSERT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_1", "")}), IsOk());
  ASSERT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_2", "msg_1", "assistant")}), IsOk());
  std::vector<std::string> lines = Lines(FileOf("k"));
  // One header, then a message line and an active-message line for each of the two appends: 1 + 2
  // + 2.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"version":2})");
  EXPECT_THAT(lines[1], HasSubstr(R"("id":"msg_1")"));
  EXPECT_EQ(lines[2], R"({"active_id":"msg_1"})");
  EXPECT_THAT(lines[3], HasSubstr(R"("id":"msg_2")"));
  EXPECT_EQ(lines[4], R"({"active_id":"msg_2"})");
  EXPECT_EQ(ModeOf(FileOf("k")), 0600u);

  Result<Session> s = Store().Load(ctx_, "k");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->active_id, "msg_2");
  EXPECT_THAT(MessageIDs(s->LinearHistory()), ElementsAre("msg_1", "msg_2"));
  // Append writes no metadata.
  EXPECT_THAT(Store().GetMetadata(ctx_, "k"), ErrorIs(kErrNotFound));
}

TEST_F(JSONLStoreTest, AppendWithoutIDsWritesNoActiveIDLine) {
  Message anonymous = TextMsg("", "");
  ASSERT_THAT(Store().Append(ctx_, "k", {anonymous, anonymous}), IsOk());
  std::vector<std::string> lines = Lines(FileOf("k"));
  // The header and two messages; with no ID in the batch there is nothing to name as active.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr(R"({"id":"","role":"user")"));
}

TEST_F(JSONLStoreTest, CancelledContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(Store().Load(ctx, "k"), ErrorIs(kErrCanceled));
  EXPECT_THAT(Store().Save(ctx, "k", Session()), ErrorIs(kErrCanceled));
  EXPECT_THAT(Store().Append(ctx, "k", {TextMsg("a", "")}), ErrorIs(kErrCanceled));
  // An empty batch returns before the context is looked at.
  EXPECT_THAT(Store().Append(ctx, "k", {}), IsOk());
  EXPECT_THAT(Store().List(ctx, {}), ErrorIs(kErrCanceled));
  // The context is checked ahead of creating directories, so the cancelled calls leave nothing on
  // disk.
  EXPECT_FALSE(fs::exists(Dir()));
}

// ---- The line limit -----------------------------------------------------------

TEST_F(JSONLStoreTest, WritersRefuseLinesTheReaderCannotRead) {
  ASSERT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_1", "")}), IsOk());
  ASSERT_THAT(Store().Save(ctx_, "saved", [] {
    Session s;
    s.AddMessage(TextMsg("msg_1", ""));
    return s;
  }()), IsOk());
  const std::string appended_before = ReadAll(FileOf("k"));
  const std::string saved_before = ReadAll(FileOf("saved"));

  // Find the text size whose line is exactly one byte over the limit.
  Message probe = TextMsg("msg_2", "msg_1", "user", "");
  // With an empty text the line takes `overhead` bytes, and each x adds one. So kMaxLineBytes -
  // overhead + 1 of them make 1,048,577 bytes, and one fewer makes exactly 1,048,576.
  const size_t overhead = MarshalMessage(probe).value().size() + 1;  // line feed
  Message big = TextMsg("msg_2", "msg_1", "user", std::string(kMaxLineBytes - overhead + 1, 'x'));
  Message fits = TextMsg("msg_2", "msg_1", "user", std::string(kMaxLineBytes - overhead, 'x'));

  // The short message stands first, so an append that wrote each line as soon as it was encoded
  // would leave msg_3 in the file.
  EXPECT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_3", "msg_1"), big}), ErrorIs(kErrLineTooLong));
  EXPECT_EQ(ReadAll(FileOf("k")), appended_before);  // nothing of the batch written
  Session with_big;
  with_big.AddMessage(TextMsg("msg_1", ""));
  with_big.AddMessage(big);
  EXPECT_THAT(Store().Save(ctx_, "saved", with_big), ErrorIs(kErrLineTooLong));
  EXPECT_EQ(ReadAll(FileOf("saved")), saved_before);

  // A line of exactly the limit is written and reads back.
  ASSERT_THAT(Store().Append(ctx_, "k", {fits}), IsOk());
  Result<Session> s = Store().Load(ctx_, "k");
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(MessageIDs(s->messages), ElementsAre("msg_1", "msg_2"));
}

TEST_F(JSONLStoreTest, ReaderRefusesOverlongLine) {
  // The x's alone fill the reader's buffer at its largest, leaving no room for the line feed.
  std::string text = "{\"version\":2}\n" + std::string(kMaxLineBytes, 'x') + "\n";
  EXPECT_THAT(LoadText("k", text), ErrorIs(kErrLineTooLong));
  Result<Session> s = LoadText("k", text);
  EXPECT_THAT(s.error().message(), HasSubstr("session jsonl: scan: "));
  // One byte less (line feed included, the line is exactly the limit) loads.
  std::string ok = "{\"version\":2}\n" + std::string(kMaxLineBytes - 1, 'x') + "\n";
  // The line of x's is not JSON and is skipped; the load succeeds because its length is within the
  // limit.
  EXPECT_THAT(LoadText("k", ok), IsOk());
}

// ---- Reading ------------------------------------------------------------------

TEST_F(JSONLStoreTest, ReadsFilesOfEveryShape) {
  const std::string m1 = R"({"id":"msg_1","role":"user","content":[],"created_at":"2025-01-01T00:00:00Z"})";
  const std::string m2 = R"({"id":"msg_2","parent_id":"msg_1","role":"assistant","content":[],"created_at":"2025-01-01T00:00:00Z"})";
  const std::string m3 = R"({"id":"msg_3","parent_id":"msg_1","role":"assistant","content":[],"created_at":"2025-01-01T00:00:00Z"})";
  // want_ids lists the messages kept, in file order; want_active is the ID left after the whole
  // file has been read.
  struct Case {
    std::string name, text;
    int want_version;
    std::vector<std::string> want_ids;
    std::string want_active;
  };
  // Several cases turn on the order of lines. In "batch cut before its active-id line", msg_2 is
  // kept but msg_1 stays active, as nothing names msg_2. In "later active-id line wins", msg_3 is
  // set and then replaced by msg_2. In "header only after first line is not a header", the version
  // line comes second, so it is read as a message without a role and the version stays 2. The 30
  // bytes of the torn line end inside the parent_id value, so it does not parse.
  const Case cases[] = {
      {"messages only", m1 + "\n" + m2 + "\n", 2, {"msg_1", "msg_2"}, "msg_2"},
      {"header names unknown id", R"({"active_id":"msg_9","version":2})" "\n" + m1 + "\n" + m2,
       2, {"msg_1", "msg_2"}, "msg_2"},
      {"header active id", R"({"active_id":"msg_1","version":2})" "\n" + m1 + "\n" + m2 + "\n",
       2, {"msg_1", "msg_2"}, "msg_1"},
      {"later active-id line wins", R"({"version":2})" "\n" + m1 + "\n" + m2 + "\n" + m3 +
       "\n" R"({"active_id":"msg_3"})" "\n" R"({"active_id":"msg_2"})" "\n",
       2, {"msg_1", "msg_2", "msg_3"}, "msg_2"},
      {"unknown active-id line ignored", m1 + "\n" R"({"active_id":"zz"})" "\n", 2, {"msg_1"},
       "msg_1"},
      {"version 7", R"({"version":7})" "\n" + m1, 7, {"msg_1"}, "msg_1"},
      {"version 1.9", R"({"version":1.9})" "\n" + m1, 1, {"msg_1"}, "msg_1"},
      {"text version", R"({"version":"x","active_id":"msg_1"})" "\n" + m1, 2, {"msg_1"}, "msg_1"},
      {"header only after first line is not a header", m1 + "\n" R"({"version":5})" "\n", 2,
       {"msg_1"}, "msg_1"},
      {"crlf and empty lines", "\r\n\n" R"({"version":3})" "\r\n\r\n" + m1 + "\r\n\n", 3,
       {"msg_1"}, "msg_1"},
      {"garbage and foreign lines skipped",
       "not json\n" + m1 + "\n[1,2]\n\"str\"\n{\"id\":5,\"role\":\"user\"}\n" + m2 + "\n", 2,
       {"msg_1", "msg_2"}, "msg_2"},
      // 200,000 levels of objects are longer than a line may be (refused above).
      {"message nested 200,000 levels skipped",
       m1 + "\n" R"({"id":"msg_2","parent_id":"msg_1","role":"assistant","created_at":"2025-01-01T00:00:00Z","content":[{"type":"tool_use","name":"n","args":)" +
           ::ostrel::testing::DeepJson(::ostrel::testing::kHostileLevels, ::ostrel::testing::DeepShape::kArrays) + "}]}\n" + m3 + "\n",
       2, {"msg_1", "msg_3"}, "msg_3"},
      {"empty role is an active-id line", m1 + "\n" R"({"id":"msg_5","role":"","active_id":"msg_1"})" "\n" + m2, 2,
       {"msg_1", "msg_2"}, "msg_1"},
      {"batch cut before its active-id line",
       R"({"version":2})" "\n" + m1 + "\n" R"({"active_id":"msg_1"})" "\n" + m2 + "\n", 2,
       {"msg_1", "msg_2"}, "msg_1"},
      {"torn last line", R"({"version":2})" "\n" + m1 + "\n" R"({"active_id":"msg_1"})" "\n" +
       m2.substr(0, 30), 2, {"msg_1"}, "msg_1"},
      {"no messages keeps active as read", R"({"active_id":"msg_4","version":2})" "\n", 2, {},
       "msg_4"},
      {"empty file", "", 2, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Session> s = LoadText("k", c.text);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->version, c.want_version);
    EXPECT_THAT(MessageIDs(s->messages), ElementsAreArray(c.want_ids));
    EXPECT_EQ(s->active_id, c.want_active);
  }
}

// Loads lines that lack IDs or times or have the custom role. The first has no version key, so it
// is taken as a message and not as a header. The second has a parent_id that gives way to the ID
// generated for the first, and its own meta key stays beside the added branch_marker. The third
// has an ID but no meta, and its zero time counts as missing.
TEST_F(JSONLStoreTest, LegacyAndAnonymousLines) {
  clock_.Advance(std::chrono::minutes{5});
  Result<Session> s = LoadText(
      "k",
      R"({"role":"user","content":[]})" "\n"
      R"({"role":"custom","content":[],"parent_id":"ignored","meta":{"x":1}})" "\n"
      R"({"id":"msg_1","role":"custom","content":[],"created_at":"0001-01-01T00:00:00Z"})" "\n");
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->messages.size(), 3u);
  const Message& a = s->messages[0];
  const Message& b = s->messages[1];
  const Message& c = s->messages[2];
  EXPECT_TRUE(ParseMessageIDNum(a.id).has_value());
  EXPECT_EQ(a.parent_id, "");
  EXPECT_EQ(b.parent_id, a.id);  // chained to the line before
  EXPECT_EQ(b.role, "system");
  EXPECT_EQ(b.meta, nlohmann::json({{"branch_marker", true}, {"x", 1}}));
  EXPECT_TRUE(IsBranchMarker(b));
  EXPECT_EQ(c.meta, nlohmann::json({{"branch_marker", true}}));
  // Missing and zero times become now.
  EXPECT_EQ(a.created_at, kT + std::chrono::minutes{5});
  EXPECT_EQ(c.created_at, kT + std::chrono::minutes{5});
}

TEST_F(JSONLStoreTest, LoadRaisesTheIDCounter) {
  // The counter is shared by the process and may have moved in earlier tests, so the number is
  // taken relative to a fresh ID. Being 5,000 steps ahead, it is out of reach of a counter that
  // the load left alone, which could not give high + 1 next.
  const uint64_t high = *ParseMessageIDNum(NewMessageID()) + 5000;
  std::string line = R"({"id":"msg_)" + std::to_string(high) + R"(","role":"user","content":[]})";
  ASSERT_THAT(LoadText("k", line + "\n"), IsOk());
  EXPECT_EQ(*ParseMessageIDNum(NewMessageID()), high + 1);
}

TEST_F(JSONLStoreTest, TornAppendLosesOnlyThatLine) {
  ASSERT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_1", "")}), IsOk());
  ASSERT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_2", "msg_1", "assistant")}), IsOk());
  // A writer killed in the middle of the next message line.
  const fs::path file = FileOf("k");
  // Forty bytes end right after the "role" key, so the fragment is not valid JSON and has no line
  // feed.
  std::string cut = MarshalMessage(TextMsg("msg_3", "msg_2")).value().substr(0, 40);
  std::ofstream(file, std::ios::app | std::ios::binary) << cut;

  Result<Session> s = Store().Load(ctx_, "k");
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(MessageIDs(s->messages), ElementsAre("msg_1", "msg_2"));
  EXPECT_EQ(s->active_id, "msg_2");

  // The next append starts on a line of its own, so it is not lost with it.
  ASSERT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_4", "msg_2")}), IsOk());
  // The file now holds the fragment ended by a line feed, then msg_4 and its active-message line;
  // the load skips the fragment alone.
  s = Store().Load(ctx_, "k");
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(MessageIDs(s->messages), ElementsAre("msg_1", "msg_2", "msg_4"));
  EXPECT_EQ(s->active_id, "msg_4");
}

// ---- Concurrency --------------------------------------------------------------

TEST_F(JSONLStoreTest, ConcurrentAppendsReloadAsTheSameTree) {
  constexpr int kThreads = 6, kBatches = 25;
  // Each thread grows its own branch under a shared root, in batches of two;
  // two threads write to a second key at the same time.
  ASSERT_THAT(Store().Append(ctx_, "shared", {TextMsg("root", "")}), IsOk());
  Session expected;
  expected.AddMessage(TextMsg("root", ""));
  std::vector<std::vector<Message>> per_thread(kThreads);
  // Each thread's 50 messages form one chain from root: t0_0, t0_1 and so on to t0_49. The parents
  // are fixed in advance, so the tree does not depend on how the threads interleave.
  for (int t = 0; t < kThreads; ++t) {
    std::string parent = "root";
    for (int b = 0; b < kBatches * 2; ++b) {
      std::string id = "t" + std::to_string(t) + "_" + std::to_string(b);
      per_thread[t].push_back(TextMsg(id, parent, b % 2 ? "assistant" : "user", "x&" + id));
      parent = id;
    }
  }
  {
    // Leaving this block joins the threads, so the checks below run after the last append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Threads 0 to 3 write to one key, giving 1 + 4 * 50 = 201 messages with the root; threads
        // 4 and 5 give the other 2 * 50 = 100.
        const std::string key = t < 4 ? "shared" : "other";
        for (int b = 0; b < kBatches; ++b) {
          // Batch b takes messages 2b and 2b + 1; for b = 24 those are 48 and 49, the end of the
          // chain.
          std::vector<Message> batch(per_thread[t].begin() + 2 * b,
                                     per_thread[t].begin() + 2 * b + 2);
          EXPECT_THAT(Store().Append(ctx_, key, batch), IsOk());
          // Loads come after batches 0, 5, 10, 15 and 20, so that they can overlap with appends to
          // the same key from other threads.
          if (b % 5 == 0) {
            EXPECT_THAT(Store().Load(ctx_, key), IsOk());
          }
        }
      });
    }
  }
  for (std::string key : {"shared", "other"}) {
    SCOPED_TRACE(key);
    Result<Session> s = Store().Load(ctx_, key);
    ASSERT_THAT(s, IsOk());
    // Keyed by ID because the order of lines in the file depends on how the threads took turns.
    std::map<std::string, std::string> got;  // id -> line
    for (const Message& m : s->messages) got[m.id] = MarshalMessage(m).value();
    std::map<std::string, std::string> want;
    if (key == std::string("shared")) want["root"] = MarshalMessage(TextMsg("root", "")).value();
    for (int t = key == std::string("shared") ? 0 : 4; t < (key == std::string("shared") ? 4 : 6);
         ++t) {
      for (const Message& m : per_thread[t]) want[m.id] = MarshalMessage(m).value();
    }
    EXPECT_EQ(got, want);
    // The active message is the end of some thread's last batch, and its
    // branch reaches back through all of that thread's messages.
    std::vector<Message> history = s->LinearHistory();
    // The last append on a key is the 25th batch of some thread, so its chain has 50 messages.
    // Under "shared" the root makes it 51; under "other" the first parent_id names root, which
    // that file does not hold, so the history stays at 50.
    EXPECT_EQ(history.size(), static_cast<size_t>(kBatches * 2 + (key == std::string("shared"))));
    // Reloading a saved copy gives the same tree again.
    ASSERT_THAT(Store().Save(ctx_, std::string(key) + "-copy", *s), IsOk());
    Result<Session> copy = Store().Load(ctx_, std::string(key) + "-copy");
    ASSERT_THAT(copy, IsOk());
    EXPECT_EQ(MessageIDs(copy->messages), MessageIDs(s->messages));
    EXPECT_EQ(copy->active_id, s->active_id);
    EXPECT_EQ(copy->GetTree("x").leaves.size(), s->GetTree("x").leaves.size());
  }
}

// ---- Metadata, listing, deleting -------------------------------------------------

TEST_F(JSONLStoreTest, SetMetadataSurvivesSave) {
  EXPECT_THAT(Store().SetMetadata(ctx_, "k", {.title = "x"}), ErrorIs(kErrNotFound));
  Session s;
  s.AddMessage(TextMsg("msg_1", ""));
  ASSERT_THAT(Store().Save(ctx_, "k", s), IsOk());

  // The two ten-second steps let each updated_at be traced to the call that set it: 10 seconds for
  // SetMetadata, 20 for the second save.
  clock_.Advance(std::chrono::seconds{10});
  ASSERT_THAT(Store().SetMetadata(ctx_, "k", {.title = "Trip plans", .status = "archived"}),
              IsOk());
  Result<SessionMetadata> md = Store().GetMetadata(ctx_, "k");
  ASSERT_THAT(md, IsOk());
  EXPECT_EQ(md->title, "Trip plans");
  EXPECT_EQ(md->status, "archived");
  EXPECT_EQ(md->updated_at, kT + std::chrono::seconds{10});

  // Only the title changes; the status stays.
  ASSERT_THAT(Store().SetMetadata(ctx_, "k", {.title = "Trip"}), IsOk());
  clock_.Advance(std::chrono::seconds{10});
  // The session now has a second message, so the count must be recomputed while title and status
  // are carried over from the old metadata.
  s.AddMessage(TextMsg("msg_2", ""));
  ASSERT_THAT(Store().Save(ctx_, "k", s), IsOk());
  md = Store().GetMetadata(ctx_, "k");
  ASSERT_THAT(md, IsOk());
  EXPECT_EQ(md->title, "Trip");
  EXPECT_EQ(md->status, "archived");
  EXPECT_EQ(md->message_count, 2);
  EXPECT_EQ(md->updated_at, kT + std::chrono::seconds{20});
}

TEST_F(JSONLStoreTest, MetadataReadErrors) {
  ASSERT_THAT(Store().Save(ctx_, "k", Session()), IsOk());
  const fs::path meta = Store().MetadataPath("k").value();
  std::ofstream(meta, std::ios::trunc) << "{not json";
  Result<SessionMetadata> md = Store().GetMetadata(ctx_, "k");
  ASSERT_FALSE(md.has_value());
  EXPECT_THAT(md.error().message(), HasSubstr("session jsonl: parse metadata: "));
  // SetMetadata reads the record before changing it, so it fails on the same damaged file; a save
  // would start a new record instead.
  EXPECT_FALSE(Store().SetMetadata(ctx_, "k", {.title = "t"}).has_value());
}

TEST_F(JSONLStoreTest, ListFiltersSortsAndPages) {
  EXPECT_THAT(Store().List(ctx_, {}), ::ostrel::testing::IsOkAndHolds(IsEmpty()));
  fs::create_directories(Dir());
  // Sixty records written directly, newest last; some with agent and channel.
  for (int i = 0; i < 60; ++i) {
    SessionMetadata md;
    md.session_key = "s" + std::to_string(i);
    // The remainders make the filters overlap: s0 to s9 are on "web", every third record is
    // archived and every second one has the agent a1.
    md.status = i % 3 == 0 ? "archived" : "active";
    md.agent_id = i % 2 == 0 ? "a1" : "";
    md.channel_id = i < 10 ? "web" : "cli";
    md.updated_at = kT + std::chrono::seconds{i};
    std::ofstream(Dir() / (SafeFilename(md.session_key) + ".meta.json"))
        << MarshalMetadataIndented(md);
  }
  // Of the four entries added here, one is listed: "junk.meta.json" does not parse,
  // "dir.meta.json" is a directory and "notes.txt" has another suffix. The record in ".meta.json"
  // has no time set and sorts behind the rest.
  std::ofstream(Dir() / "junk.meta.json") << "nope";
  std::ofstream(Dir() / ".meta.json") << MarshalMetadataIndented({.session_key = "bare", .status = "idle"});
  fs::create_directories(Dir() / "dir.meta.json");
  std::ofstream(Dir() / "notes.txt") << "{}";

  auto keys = [&](ListOptions o) {
    std::vector<std::string> out;
    std::vector<SessionMetadata> listed = Store().List(ctx_, o).value();
    for (const SessionMetadata& md : listed) out.push_back(md.session_key);
    return out;
  };
  std::vector<std::string> all = keys({.limit = 100});
  ASSERT_EQ(all.size(), 61u);
  EXPECT_EQ(all.front(), "s59");
  EXPECT_EQ(all[58], "s1");
  EXPECT_EQ(keys({}).size(), 50u);                         // limit 0 means 50
  EXPECT_EQ(keys({.limit = -3}).size(), 50u);
  EXPECT_THAT(keys({.limit = 2, .offset = 1}), ElementsAre("s58", "s57"));
  // Index 59 is s0 and index 60 is "bare", so a limit of 5 finds just two.
  EXPECT_THAT(keys({.limit = 5, .offset = 59}), ElementsAre("s0", "bare"));
  EXPECT_THAT(keys({.offset = 61}), IsEmpty());
  EXPECT_THAT(keys({.limit = 2, .offset = -4}), ElementsAre("s59", "s58"));
  // Multiples of three below ten, newest first; the agent filter on the next line leaves the even
  // numbers below ten.
  EXPECT_THAT(keys({.channel_id = "web", .status = "archived"}), ElementsAre("s9", "s6", "s3", "s0"));
  EXPECT_THAT(keys({.agent_id = "a1", .channel_id = "web"}), ElementsAre("s8", "s6", "s4", "s2", "s0"));
  EXPECT_THAT(keys({.status = "idle"}), ElementsAre("bare"));

  // An empty base directory lists nothing.
  JSONLStore direct("", {.direct_paths = true});
  // List returns before it would scan the working directory, so files lying there do not matter.
  EXPECT_THAT(direct.List(ctx_, {}), ::ostrel::testing::IsOkAndHolds(IsEmpty()));
}

TEST_F(JSONLStoreTest, DeleteRemovesBothFiles) {
  EXPECT_THAT(Store().Delete(ctx_, "never"), IsOk());
  Session s;
  s.AddMessage(TextMsg("msg_1", ""));
  ASSERT_THAT(Store().Save(ctx_, "k", s), IsOk());
  ASSERT_TRUE(fs::exists(FileOf("k")));
  ASSERT_THAT(Store().Delete(ctx_, "k"), IsOk());
  EXPECT_FALSE(fs::exists(FileOf("k")));
  EXPECT_FALSE(fs::exists(Store().MetadataPath("k").value()));
  Result<Session> again = Store().Load(ctx_, "k");
  ASSERT_THAT(again, IsOk());
  // A deleted key loads like one that was never written.
  EXPECT_THAT(again->messages, IsEmpty());
  EXPECT_THAT(Store().GetMetadata(ctx_, "k"), ErrorIs(kErrNotFound));
  // The key works again after deletion (with a fresh lock).
  EXPECT_THAT(Store().Append(ctx_, "k", {TextMsg("msg_1", "")}), IsOk());
}

TEST_F(JSONLStoreTest, FailedSaveLeavesPreviousFile) {
  Session s;
  s.AddMessage(TextMsg("msg_1", ""));
  ASSERT_THAT(Store().Save(ctx_, "k", s), IsOk());
  const std::string before = ReadAll(FileOf("k"));
  s.messages[0].content = "[{";  // not JSON: the save fails while encoding
  // Encoding fails while the new contents are still being built in memory, before the old file is
  // replaced.
  Status st = Store().Save(ctx_, "k", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("session jsonl: write message: "));
  EXPECT_EQ(ReadAll(FileOf("k")), before);
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(Dir())) files += e.is_regular_file();
  // The session file and the metadata file of the first save.
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace ostrel::session
