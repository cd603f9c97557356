/*
 * Runs the home paths and the instance lock against real files in a temporary directory. The
 * fixture points OSTREL_IO_HOME into that directory for each test and puts the environment back
 * afterwards, so a server running for the same user is not disturbed. The tests follow the lock
 * from Acquire through WritePID to Release, then cover a second holder, a lock dropped without
 * Release, a relative home and the error text of the failing steps.
 */
#include "server/shared/home/instance_lock.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel::shared::home {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ErrorIs;

// Copies the value, since later changes to the environment may invalidate the pointer from getenv.
// An unset variable gives nullopt, which SetEnv turns back into unset.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masks off the file type bits, so a directory's mode compares equal to plain 0700.
  return st.st_mode & 07777;
}

// Points OSTREL_IO_HOME at a temp dir; restores OSTREL_IO_HOME and HOME.
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = GetEnv("OSTREL_IO_HOME");
    // HOME is saved too, because the path test replaces and then unsets it.
    saved_user_home_ = GetEnv("HOME");
    // Only names the path; the directory does not exist yet, so Acquire has to create it along
    // with "run".
    home_ = dir_.Path("home");
    ::setenv("OSTREL_IO_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    SetEnv("OSTREL_IO_HOME", saved_home_);
    SetEnv("HOME", saved_user_home_);
  }

  ostrel::testing::TempDir dir_;
  fs::path home_;

 private:
  std::optional<std::string> saved_home_, saved_user_home_;
};

TEST_F(InstanceLockTest, PathsFollowTheHomeVariable) {
  ::setenv("OSTREL_IO_HOME", " rel/dir ", 1);  // used unchanged
  EXPECT_EQ(OstrelHome().value(), " rel/dir ");
  EXPECT_EQ(RuntimeDir().value(), " rel/dir /run");
  EXPECT_EQ(LockPath().value(), " rel/dir /run/server.lock");
  EXPECT_EQ(PIDPath().value(), " rel/dir /run/server.pid");

  ::setenv("OSTREL_IO_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(OstrelHome().value(), "/home/someone/.ostrel");
  EXPECT_EQ(PIDPath().value(), "/home/someone/.ostrel/run/server.pid");

  ::unsetenv("OSTREL_IO_HOME");
  ::unsetenv("HOME");
  Result<std::string> none = OstrelHome();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "$HOME is not defined");
  // The same failure passes through Acquire, which puts the name of its step in front.
  Result<InstanceLock> lock = Acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "runtime dir: $HOME is not defined");
}

TEST_F(InstanceLockTest, AcquireWriteAndRelease) {
  Result<InstanceLock> lock = Acquire();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ModeOf(home_ / "run"), 0700u);
  EXPECT_EQ(ModeOf(home_ / "run" / "server.lock"), 0600u);
  // The lock file carries no content; the process id goes to server.pid alone.
  EXPECT_EQ(fs::file_size(home_ / "run" / "server.lock"), 0u);
  EXPECT_EQ(lock->pid_path(), (home_ / "run" / "server.pid").string());

  ASSERT_TRUE(lock->WritePID());
  EXPECT_EQ(dir_.ReadFile("home/run/server.pid"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ModeOf(home_ / "run" / "server.pid"), 0600u);

  ASSERT_TRUE(lock->Release());
  EXPECT_FALSE(fs::exists(home_ / "run" / "server.pid"));
  EXPECT_TRUE(fs::exists(home_ / "run" / "server.lock"));
  EXPECT_TRUE(lock->Release());  // a second release does nothing

  // The lock file is still on disk here. A start is refused for a lock held on the file, not for
  // the file's existence.
  Result<InstanceLock> again = Acquire();
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(InstanceLockTest, SecondHolderIsRefusedAndFirstUntouched) {
  Result<InstanceLock> first = Acquire();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WritePID());
  const std::string pid_before = dir_.ReadFile("home/run/server.pid");

  // Both attempts come from this one process, so the test needs a lock that conflicts between two
  // separate opens of the file.
  Result<InstanceLock> second = Acquire();
  ASSERT_FALSE(second);
  EXPECT_THAT(second, ErrorIs(kErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "Ostrel I/O server is already running for this user");
  // The refused attempt must not remove or empty the holder's pid file.
  EXPECT_EQ(dir_.ReadFile("home/run/server.pid"), pid_before);

  // Another home is another lock.
  ::setenv("OSTREL_IO_HOME", dir_.Path("other").c_str(), 1);
  // The temporary result is destroyed at the end of the statement, which drops this second lock
  // again.
  EXPECT_TRUE(Acquire());
}

TEST_F(InstanceLockTest, DroppedLockLeavesPidFileAndNextStartRewritesIt) {
  dir_.WriteFile("home/run/server.pid", "999999\n");  // stale
  {
    Result<InstanceLock> lock = Acquire();
    ASSERT_TRUE(lock);
    // Destroyed without Release, as when the process dies.
  }
  // Neither Acquire nor the destructor touches the pid file, so the stale text outlives the first
  // holder; WritePID below is what replaces it.
  EXPECT_EQ(dir_.ReadFile("home/run/server.pid"), "999999\n");
  Result<InstanceLock> lock = Acquire();
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->WritePID());
  EXPECT_EQ(dir_.ReadFile("home/run/server.pid"), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceLockTest, RelativeHomeIsUnderTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  ::setenv("OSTREL_IO_HOME", "rel/home", 1);
  Result<InstanceLock> lock = Acquire();
  // Restored before the assertions, since a fatal one returns at once and would leave later tests
  // in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(fs::exists(dir_.Path("rel/home/run/server.lock")));
  // The stored path stays relative, so a later WritePID or Release would resolve it against the
  // working directory of that moment.
  EXPECT_EQ(lock->pid_path(), "rel/home/run/server.pid");
}

TEST_F(InstanceLockTest, ReportsFailuresWithTheirStep) {
  // The home itself is a regular file. MkdirAll goes from "plain/run" up to its parent and finds a
  // non-directory there, so the message names "plain" and not "run".
  dir_.WriteFile("plain", "x");
  ::setenv("OSTREL_IO_HOME", dir_.Path("plain").c_str(), 1);
  Result<InstanceLock> lock = Acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "create runtime dir: mkdir " + dir_.Path("plain").string() + ": not a directory");

  // The lock path is a directory: opening it for the lock fails.
  ::setenv("OSTREL_IO_HOME", home_.c_str(), 1);
  // The run directory exists already, so MkdirAll succeeds and the failure moves on to the lock
  // step.
  fs::create_directories(home_ / "run" / "server.lock");
  lock = Acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "lock: open " + (home_ / "run" / "server.lock").string() + ": is a directory");
}

}  // namespace
}  // namespace ostrel::shared::home
