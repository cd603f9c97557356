/*
 * Checks how raw paths become allowed or refused absolute ones, using real directories and
 * symbolic links in a temporary tree. The fixture builds the tree and overrides environment
 * variables; a test then builds a Policy, passes a raw path and an operation to Resolve, and often
 * hands the result to ExpectOutcome, which compares the path or the error with its detail. The
 * environment is shared state, so an override has to be in force before the policy or default
 * under test is asked for. Other tests cover path cleaning, workspace creation, the PostgreSQL
 * directory and the system context text.
 */
#include "lib/afs/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace ostrel::afs {
namespace {

namespace fs = std::filesystem;
using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using ::ostrel::testing::ScopedEnv;

// A temp tree: <base>/home (as $HOME), <base>/w/project (the workspace) and
// <base>/outside.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/afs_policy_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Where /tmp is itself a link, the refusals that report a real location would not match
    // strings built from the raw name.
    base_ = fs::canonical(tmpl).string();
    home_ = base_ + "/home";
    ws_ = base_ + "/w/project";
    outside_ = base_ + "/outside";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(ws_);
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret.txt") << "s";
    home_env_.emplace("HOME", home_.c_str());
    // A null value unsets the variable. A value inherited from the caller's shell would otherwise
    // move the default PostgreSQL directory out of home_.
    pg_env_.emplace("OSTREL_IO_PG_DATA_DIR", nullptr);
    ostrel_home_env_.emplace("OSTREL_IO_HOME", nullptr);
    xdg_env_.emplace("XDG_DATA_HOME", nullptr);
  }
  void TearDown() override {
    // Ends the HOME override before the directory it names is deleted. The other three hold no
    // path and end with the fixture.
    home_env_.reset();
    fs::remove_all(base_);
  }

  // Tests that override a variable do so before calling this, so the policy is both built and
  // queried under the override.
  Policy MakePolicy(PolicyOptions options = {}) const { return Policy(ws_, std::move(options)); }

  std::string base_, home_, ws_, outside_;
  // Optional because the values depend on the tree, which exists only once SetUp has run.
  std::optional<ScopedEnv> home_env_, pg_env_, ostrel_home_env_, xdg_env_;
};

// One expected outcome, success included: {nullptr, p} expects Resolve to return p,
// {&kErrSensitivePath, p} expects a refusal that reports p.
struct Refusal {
  const Sentinel* sentinel;  // nullptr: allowed
  std::string resolved;      // the returned path, or the refused one
};

// A failed ASSERT returns from this helper alone, so a caller's loop still goes on to its next
// case.
void ExpectOutcome(const Result<std::string>& got, const Refusal& want) {
  if (want.sentinel == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want.resolved);
    return;
  }
  ASSERT_FALSE(got.has_value()) << "allowed: " << *got;
  EXPECT_THAT(got, ErrorIs(*want.sentinel));
  const ResolveError* detail = got.error().As<ResolveError>();
  ASSERT_NE(detail, nullptr);
  // Compares addresses, so the detail must point at the sentinel object itself and not at one with
  // equal text.
  EXPECT_EQ(detail->sentinel, want.sentinel);
  EXPECT_EQ(detail->resolved_path, want.resolved);
  EXPECT_EQ(got.error().message(), detail->Text());
}

// Reads may leave the workspace, while writes and execs may not. The sensitive check takes
// precedence: writing /sys/kernel is outside the workspace as well, yet the reported error is
// kErrSensitivePath. Many of the paths are never created, so resolving must not depend on the file
// being there.
TEST_F(PolicyTest, LexicalRules) {
  Policy policy = MakePolicy({.additional_blocklist = {base_ + "/extra"}});
  // The home's entries first, then the system ones, the key file, the
  // PostgreSQL data and the desktop's data.
  const std::vector<std::string>& list = policy.sensitive_blocklist();
  // The fixed indexes pin the order of the list: a home entry added ahead of the keyrings shifts
  // index 12 and fails here.
  EXPECT_EQ(list[0], home_ + "/.ssh");
  EXPECT_EQ(list[12], home_ + "/.local/share/keyrings");
  EXPECT_EQ(list.back(), home_ + "/.local/share/io.ostrel.desktop");
  // The parent of the workspace, where "../outside.txt" lands: <base>/w/project/../outside.txt
  // cleans to <base>/w/outside.txt, which is not in the outside_ directory.
  const std::string w = base_ + "/w";
  struct Case {
    std::string name, raw;
    Op op;
    Refusal want;
  };
  // Entries and the root match whole path components, not text prefixes: ~/.sshx/key passes beside
  // the refused ~/.ssh, and <base>/w/project2/f is not inside <base>/w/project. A tilde expands
  // alone or before a slash or backslash; "~bob/x" stays an ordinary relative name below the
  // workspace.
  const Case cases[] = {
      {"ssh key by tilde", "~/.ssh/id_ed25519", Op::kRead,
       {&kErrSensitivePath, home_ + "/.ssh/id_ed25519"}},
      {"ssh dir itself", home_ + "/.ssh", Op::kRead, {&kErrSensitivePath, home_ + "/.ssh"}},
      {"proc environ", "/proc/self/environ", Op::kRead,
       {&kErrSensitivePath, "/proc/self/environ"}},
      {"shadow via dotdot", "/etc/../etc/shadow", Op::kRead, {&kErrSensitivePath, "/etc/shadow"}},
      {"sibling of ssh", "~/.sshx/key", Op::kRead, {nullptr, home_ + "/.sshx/key"}},
      {"git credentials", "~/.git-credentials", Op::kRead, {&kErrSensitivePath, home_ + "/.git-credentials"}},
      {"GitHub CLI hosts", "~/.config/gh/hosts.yml", Op::kRead,
       {&kErrSensitivePath, home_ + "/.config/gh/hosts.yml"}},
      {"PostgreSQL passwords", home_ + "/.pgpass", Op::kRead, {&kErrSensitivePath, home_ + "/.pgpass"}},
      {"a Kubernetes cache token", "~/.kube/cache/token", Op::kRead,
       {&kErrSensitivePath, home_ + "/.kube/cache/token"}},
      {"a Docker context", "~/.docker/contexts/meta/x", Op::kRead,
       {&kErrSensitivePath, home_ + "/.docker/contexts/meta/x"}},
      {"a browser profile", "~/.config/google-chrome/Default/Login Data", Op::kRead,
       {&kErrSensitivePath, home_ + "/.config/google-chrome/Default/Login Data"}},
      {"the desktop's files", "~/.local/share/io.ostrel.desktop/logs/app.log", Op::kRead,
       {&kErrSensitivePath, home_ + "/.local/share/io.ostrel.desktop/logs/app.log"}},
      {"other config folders", "~/.config/ghostty/config", Op::kRead, {nullptr, home_ + "/.config/ghostty/config"}},
      {"key file", "~/.ostrel/config.key", Op::kRead,
       {&kErrSensitivePath, home_ + "/.ostrel/config.key"}},
      {"other files beside key", "~/.ostrel/notes", Op::kRead, {nullptr, home_ + "/.ostrel/notes"}},
      {"additional entry", base_ + "/extra/x", Op::kRead, {&kErrSensitivePath, base_ + "/extra/x"}},
      {"blocked inside workspace too", "/sys/kernel", Op::kWrite,
       {&kErrSensitivePath, "/sys/kernel"}},
      {"write above root", "../outside.txt", Op::kWrite,
       {&kErrOutsideWorkspace, w + "/outside.txt"}},
      {"read above root", "../outside.txt", Op::kRead, {nullptr, w + "/outside.txt"}},
      {"exec above root", "../bin", Op::kExec, {&kErrOutsideWorkspace, w + "/bin"}},
      {"write root itself", ws_, Op::kWrite, {nullptr, ws_}},
      {"write root with slash", ws_ + "/", Op::kWrite, {nullptr, ws_}},
      {"write prefix sibling", w + "/project2/f", Op::kWrite,
       {&kErrOutsideWorkspace, w + "/project2/f"}},
      {"relative cleaned", "./a//b/../c.txt", Op::kWrite, {nullptr, ws_ + "/a/c.txt"}},
      {"lone tilde", "~", Op::kRead, {nullptr, home_}},
      {"tilde backslash", "~\\notes.txt", Op::kRead, {nullptr, home_ + "/notes.txt"}},
      {"tilde user is relative", "~bob/x", Op::kWrite, {nullptr, ws_ + "/~bob/x"}},
  };
  for (const Case& c : cases) {
    // The failing lines in ExpectOutcome are the same for each case, so the trace is what tells
    // them apart.
    SCOPED_TRACE(c.name);
    ExpectOutcome(policy.Resolve(c.raw, c.op), c.want);
  }
}

// Both refusals share one layout of reason, resolved path, workspace, operation and hint. The
// outside-workspace hint spells out the root; the sensitive one gives general advice.
TEST_F(PolicyTest, RefusalTextNamesOperationAndHint) {
  Policy policy = MakePolicy();
  Result<std::string> got = policy.Resolve("../outside.txt", Op::kWrite);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "afs: path is outside workspace\n  resolved: " + base_ +
                "/w/outside.txt\n  workspace: " + ws_ +
                "\n  operation: write\n  hint: write operations are restricted to the workspace "
                "root and its subdirectories. Use a path relative to " +
                ws_ + " or an absolute path within it.");
  const ResolveError* detail = got.error().As<ResolveError>();
  ASSERT_NE(detail, nullptr);
  // The detail keeps the spelling the caller gave, while the message shows the cleaned absolute
  // path.
  EXPECT_EQ(detail->raw_path, "../outside.txt");
  EXPECT_EQ(detail->op, Op::kWrite);

  // Assigning to got replaces the error that detail was taken from, so detail must not be used
  // from here on.
  got = policy.Resolve("~/.ssh/id_rsa", Op::kRead);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "afs: access to sensitive path is blocked\n  resolved: " + home_ +
                "/.ssh/id_rsa\n  workspace: " + ws_ +
                "\n  operation: read\n  hint: this path is blocked for security reasons (e.g. SSH "
                "keys, credentials). Choose a different path.");
}

// A ".." cancels the component before it, vanishes at the root and is kept when a relative path
// climbs above its start. In "a/../.." the first ".." removes "a" and the second stays, giving
// "..".
TEST(CleanPathTest, LexicalCleaning) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath("a/./b/"), "a/b");
  EXPECT_EQ(CleanPath("/a//b/../c"), "/a/c");
}

// Without a sentinel the text is one fixed phrase. With one, the lines for the resolved path and
// workspace disappear when empty, but the operation is still printed.
TEST(ResolveErrorTest, TextLeavesOutEmptyParts) {
  EXPECT_EQ(ResolveError{}.Text(), "path resolution error (unknown)");
  ResolveError e;
  e.sentinel = &kErrOutsideWorkspace;
  // A number that matches no operation has to render as "unknown" and not break the text.
  e.op = static_cast<Op>(7);
  EXPECT_EQ(e.Text(), "afs: path is outside workspace\n  operation: unknown");
}

TEST_F(PolicyTest, MalformedPaths) {
  Policy policy = MakePolicy();
  // CleanPath turns the empty text into ".", so Resolve needs its own check or an empty path would
  // come to mean the workspace root.
  Result<std::string> got = policy.Resolve("", Op::kRead);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrEmptyPath));
  // The explicit length of 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a".
  got = policy.Resolve(std::string("a\0b", 3), Op::kRead);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrNullByte));
}

TEST_F(PolicyTest, UnknownHomeDropsHomeEntriesAndFailsTilde) {
  // Hides the fixture's HOME until the end of this test.
  ScopedEnv no_home("HOME", nullptr);
  // No home: no default PostgreSQL directory either.
  EXPECT_EQ(DefaultManagedPgDataDir(), "");
  Policy policy = MakePolicy({.config_key_file = base_ + "/key", .pg_data_dir = base_ + "/pg"});
  // Six system entries, then the key file and the PostgreSQL data directory.
  ASSERT_EQ(policy.sensitive_blocklist().size(), 8u);
  EXPECT_EQ(policy.sensitive_blocklist().front(), "/etc/shadow");
  EXPECT_EQ(policy.sensitive_blocklist()[6], base_ + "/key");
  EXPECT_EQ(policy.sensitive_blocklist()[7], base_ + "/pg");
  // A missing home does not stop the policy from being built; the error comes when a path that
  // needs the home is resolved.
  Result<std::string> got = policy.Resolve("~/x", Op::kRead);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrNoHomeDir));
}

// Each block keeps its overrides to itself, so the next one starts from the fixture's environment.
// Without the braces OSTREL_IO_PG_DATA_DIR would still be set, and it wins over the variables
// tested later.
TEST_F(PolicyTest, ServerSecretsFromOptionsAndDefaults) {
  {
    Policy policy = MakePolicy({.config_key_file = base_ + "/cfg/config.key",
                                .pg_data_dir = base_ + "/pg/data"});
    ExpectOutcome(policy.Resolve(base_ + "/cfg/config.key", Op::kRead),
                  {&kErrSensitivePath, base_ + "/cfg/config.key"});
    ExpectOutcome(policy.Resolve(base_ + "/pg/data/global/pg_control", Op::kRead),
                  {&kErrSensitivePath, base_ + "/pg/data/global/pg_control"});
    // The block covers the data directory and what is below it, not its parent: pg/backups stays
    // readable beside pg/data.
    ExpectOutcome(policy.Resolve(base_ + "/pg/backups", Op::kRead), {nullptr, base_ + "/pg/backups"});
  }
  {
    ScopedEnv pg("OSTREL_IO_PG_DATA_DIR", (base_ + "/pgbase").c_str());
    // The variable names the base directory and "data" is added to it, so <base>/pgbase gives
    // <base>/pgbase/data.
    EXPECT_EQ(DefaultManagedPgDataDir(), base_ + "/pgbase/data");
    ExpectOutcome(MakePolicy().Resolve(base_ + "/pgbase/data/PG_VERSION", Op::kRead),
                  {&kErrSensitivePath, base_ + "/pgbase/data/PG_VERSION"});
  }
  {
    ScopedEnv app("OSTREL_IO_HOME", (base_ + "/app").c_str());
    EXPECT_EQ(DefaultManagedPgDataDir(), base_ + "/app/postgres/data");
  }
  // On Linux the managed instance lives in the desktop application's XDG
  // data directory, where the PostgreSQL manager puts it.
  {
    ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(DefaultManagedPgDataDir(), home_ + "/.local/share/io.ostrel.desktop/postgres/data");
    // The desktop entry of the home list covers this path too, so the refusal alone does not prove
    // the PostgreSQL default; the comparison above does.
    ExpectOutcome(MakePolicy().Resolve(home_ + "/.local/share/io.ostrel.desktop/postgres/data/pg_hba.conf", Op::kRead),
                  {&kErrSensitivePath, home_ + "/.local/share/io.ostrel.desktop/postgres/data/pg_hba.conf"});
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", (base_ + "/xdg").c_str());
    EXPECT_EQ(DefaultManagedPgDataDir(), base_ + "/xdg/io.ostrel.desktop/postgres/data");
    // A write, to show that the sensitive error is reported even though the path is outside the
    // workspace as well.
    ExpectOutcome(MakePolicy().Resolve(base_ + "/xdg/io.ostrel.desktop/postgres/data/PG_VERSION", Op::kWrite),
                  {&kErrSensitivePath, base_ + "/xdg/io.ostrel.desktop/postgres/data/PG_VERSION"});
  }
  EXPECT_EQ(DefaultConfigKeyFile(), home_ + "/.ostrel/config.key");
}

// The lookup is passed in as a function, so these cases leave the process environment alone and
// need no fixture. The result is the base directory, without the "data" that
// DefaultManagedPgDataDir adds.
TEST(ManagedPgBaseDirTest, OneResolutionForEveryUser) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Going down the table, the variable that won before is taken away, which shows the precedence:
  // data directory, application home, absolute XDG directory, then HOME. The first value is also
  // cleaned, from "/d/./pg/" to "/d/pg".
  const Case cases[] = {
      {"data dir wins", {{"OSTREL_IO_PG_DATA_DIR", "/d/./pg/"}, {"OSTREL_IO_HOME", "/o"}, {"HOME", "/h"}}, "/d/pg"},
      {"app home", {{"OSTREL_IO_HOME", "/o"}, {"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/o/postgres"},
      {"xdg", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/io.ostrel.desktop/postgres"},
      {"relative xdg is ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "x"}}, "/h/.local/share/io.ostrel.desktop/postgres"},
      {"no home", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ManagedPgBaseDir([&](std::string_view name) -> std::optional<std::string> {
                auto it = c.env.find(std::string(name));
                // An absent key stands for an unset variable, which is reported as nullopt and not
                // as empty text.
                if (it == c.env.end()) return std::nullopt;
                return it->second;
              }),
              c.want);
  }
}

TEST_F(PolicyTest, RelativeRootIsMadeAbsolute) {
  fs::path old = fs::current_path();
  fs::current_path(base_ + "/w");
  // The root must be fixed at construction: "project/./" is taken against <base>/w, and
  // WorkspaceRoot is asked only after the working directory has changed back.
  Policy policy("project/./");
  // The working directory belongs to the whole process, so it is restored before any check can
  // fail.
  fs::current_path(old);
  EXPECT_EQ(policy.WorkspaceRoot(), ws_);
}

TEST(PolicyDeathTest, EmptyRootStopsTheProgram) {
  // The statement runs in a child process, and the text is a regular expression matched against
  // what the child writes to stderr.
  EXPECT_DEATH(Policy(""), "afs.NewPolicy: workspaceRoot must not be empty");
}

// Links inside the workspace: the lexical path is inside, the real one not.
TEST_F(PolicyTest, LinksOutOfTheWorkspace) {
  fs::create_directory_symlink(outside_, ws_ + "/out");
  // The target is never created. A write through this link would make a file outside the
  // workspace, so a missing target must not count as harmless.
  fs::create_symlink(outside_ + "/new.txt", ws_ + "/dangling");
  fs::create_symlink(outside_ + "/secret.txt", ws_ + "/file_link");
  fs::create_directory_symlink(home_ + "/.ssh", ws_ + "/keys");
  fs::create_directories(ws_ + "/sub");
  fs::create_directory_symlink(ws_ + "/sub", ws_ + "/inner");
  // A relative target counts from the directory holding the link: <base>/w/project/../../outside
  // is <base>/outside.
  fs::create_directory_symlink("../../outside", ws_ + "/rel");
  Policy policy = MakePolicy();

  struct Case {
    std::string name, raw;
    Op op;
    Refusal want;
  };
  // A refusal reports the real location, while an allowed path comes back with its link names
  // kept, as in inner/x.txt. For out/a/b/c.txt the existing part resolves to outside_ and the
  // missing a/b/c.txt is added to it. Reads may follow a link out, but their real location is
  // still held against the sensitive list.
  const Case cases[] = {
      {"write through dir link", "out/new.txt", Op::kWrite,
       {&kErrOutsideWorkspace, outside_ + "/new.txt"}},
      {"write through relative link", "rel/secret.txt", Op::kWrite,
       {&kErrOutsideWorkspace, outside_ + "/secret.txt"}},
      {"write new file under dir link", "out/a/b/c.txt", Op::kWrite,
       {&kErrOutsideWorkspace, outside_ + "/a/b/c.txt"}},
      {"write to dangling link", "dangling", Op::kWrite,
       {&kErrOutsideWorkspace, outside_ + "/new.txt"}},
      {"write to file link", "file_link", Op::kWrite,
       {&kErrOutsideWorkspace, outside_ + "/secret.txt"}},
      {"exec in dir link", "out", Op::kExec, {&kErrOutsideWorkspace, outside_}},
      {"read through link may leave", "out/secret.txt", Op::kRead,
       {nullptr, ws_ + "/out/secret.txt"}},
      {"read into ssh through link", "keys/id_ed25519", Op::kRead,
       {&kErrSensitivePath, home_ + "/.ssh/id_ed25519"}},
      {"write through link that stays inside", "inner/x.txt", Op::kWrite,
       {nullptr, ws_ + "/inner/x.txt"}},
      {"write plain new file", "new/dir/file.txt", Op::kWrite, {nullptr, ws_ + "/new/dir/file.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(policy.Resolve(c.raw, c.op), c.want);
  }
}

TEST_F(PolicyTest, LinkedWorkspaceAndHomeCompareByRealLocation) {
  // The workspace is reached through a link: writes inside it stay allowed.
  fs::create_directory_symlink(ws_, base_ + "/ws_link");
  Policy linked(base_ + "/ws_link");
  // The file's real location is under ws_, so the root has to be resolved before the two are
  // compared; the returned path keeps the link's spelling.
  ExpectOutcome(linked.Resolve("f.txt", Op::kWrite), {nullptr, base_ + "/ws_link/f.txt"});

  // $HOME is a link: the real location of ~/.ssh is refused as well.
  fs::create_directory_symlink(home_, base_ + "/home_link");
  ScopedEnv home("HOME", (base_ + "/home_link").c_str());
  Policy policy = MakePolicy();
  // The path goes through the real home while HOME names the link, so comparing the spelling of
  // the list entries alone would miss it.
  ExpectOutcome(policy.Resolve(home_ + "/.ssh/id_rsa", Op::kRead),
                {&kErrSensitivePath, home_ + "/.ssh/id_rsa"});
}

TEST_F(PolicyTest, LinkLoopIsAnError) {
  fs::create_symlink(ws_ + "/b", ws_ + "/a");
  fs::create_symlink(ws_ + "/a", ws_ + "/b");
  // With a and b pointing at each other there is no real path to judge. The result is a plain
  // error without a ResolveError, so callers must check As for null.
  Result<std::string> got = MakePolicy().Resolve("a/x", Op::kWrite);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().As<ResolveError>(), nullptr);
  EXPECT_NE(got.error().message().find("afs: resolve real path"), std::string::npos)
      << got.error().message();
}

// A workspace that can be made is one that exists, or is missing below a
// directory; nothing is made by asking.
TEST_F(PolicyTest, CheckWorkspaceCanBeMade) {
  fs::create_directories(home_ + "/there");
  const struct {
    const char* name;
    std::string path;
    const Sentinel* refused;  // null: it can be made
  } cases[] = {
      {"existing", "~/there", nullptr},
      {"missing below home", "~/not/yet", nullptr},
      {"missing, absolute", base_ + "/a/b/c", nullptr},
      {"a file", outside_ + "/secret.txt", &kErrWorkspaceNotDirectory},
      {"below a file", outside_ + "/secret.txt/below/deeper", &kErrWorkspaceNotDirectory},
      {"empty", "", &kErrWorkspaceRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = CheckWorkspaceCanBeMade(c.path);
    if (c.refused == nullptr) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(*c.refused));
    }
  }
  // Looking at the topmost missing directory is enough, since nothing deeper could have been made
  // without it.
  EXPECT_FALSE(fs::exists(home_ + "/not"));
  EXPECT_FALSE(fs::exists(base_ + "/a"));
}

// The second argument says whether a missing directory is created. The steps share one tree, and
// HOME is unset last because the earlier "~/proj" needs it.
TEST_F(PolicyTest, ResolveWorkspace) {
  const std::string missing = base_ + "/new/ws";
  Result<std::string> got = ResolveWorkspace(missing, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrWorkspaceNotFound));
  EXPECT_EQ(got.error().message(), "afs: workspace directory not found: " + missing);
  EXPECT_FALSE(fs::exists(missing));

  // Fixes the mask so the expected mode holds on any machine: 0750 has no bit in common with 022
  // and stays 0750, while a mask of 077 would leave 0700.
  mode_t old = ::umask(022);
  got = ResolveWorkspace(missing + "/", true);
  ::umask(old);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, missing);
  struct stat st{};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The parent is made by the same call and must get the same mode as the last directory.
  EXPECT_EQ((fs::status(base_ + "/new").permissions() & fs::perms::all), fs::perms(0750));

  fs::create_directories(home_ + "/proj");
  got = ResolveWorkspace("~/proj", false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, home_ + "/proj");

  got = ResolveWorkspace(outside_ + "/secret.txt", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrWorkspaceNotDirectory));
  EXPECT_EQ(got.error().message(), "afs: workspace path is not a directory: " + outside_ +
                                       "/secret.txt");

  // Unlike CheckWorkspaceCanBeMade, which reports a path below a file as not a directory, this
  // call surfaces the failed stat. rfind with position 0 tests for a prefix, leaving the system's
  // reason open.
  got = ResolveWorkspace(outside_ + "/secret.txt/below", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("afs: stat workspace directory: ", 0), 0u)
      << got.error().message();

  got = ResolveWorkspace("", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrWorkspaceRequired));
  EXPECT_EQ(got.error().message(), "afs: workspace directory is required");

  ScopedEnv no_home("HOME", nullptr);
  got = ResolveWorkspace("~/proj", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorIs(kErrNoHomeDir));
  EXPECT_EQ(got.error().message(), "afs: expand workspace path: $HOME is not defined");
}

TEST(FormatSystemContextTest, RendersPlatformAndPresentLines) {
  struct Case {
    std::string name;
    EnvContext env;
    std::string want;
  };
  // Known platforms get a readable name in parentheses and others are printed as given. An empty
  // home or workspace drops its whole line, so no label is left without a value.
  const Case cases[] = {
      {"all lines", {"darwin", "/Users/me", "/Users/me/ws"},
       "## Environment\n\n- Platform: darwin (macOS)\n- Home directory: /Users/me\n"
       "- Workspace root: /Users/me/ws\n"},
      {"no home", {"linux", "", "/w"}, "## Environment\n\n- Platform: linux (Linux)\n- Workspace root: /w\n"},
      {"windows, nothing else", {"windows", "", ""}, "## Environment\n\n- Platform: windows (Windows)\n"},
      {"other platform unchanged", {"freebsd", "/home/x", ""},
       "## Environment\n\n- Platform: freebsd\n- Home directory: /home/x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSystemContext(c.env), c.want);
  }
  // Ties this test to Linux builds.
  EXPECT_EQ(PlatformName(), "linux");
}

}  // namespace
}  // namespace ostrel::afs
