/*
 * Tests the file lock against real files in a temporary directory, with contention from the same
 * process and from forked children. Children report through exit codes or a pipe, and the parent
 * reaps them before it relies on their locks being gone.
 */
#include "lib/runtime/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;

// Runs flock(LOCK_EX|LOCK_NB) on `path` in a child process and returns what
// it saw: 0 locked, 1 would block, 2 other failure. Only async-signal-safe
// calls happen in the child.
int TryLockInChild(const std::string& path) {
  // The child opens the path itself: a descriptor inherited over fork would share the parent's
  // open file, and so its lock, and show no conflict.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so -1 keeps it apart from the three normal
  // answers.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLockTest, CreatesTheFileWithItsModeAndLeavesContentAlone) {
  ostrel::testing::TempDir dir;
  const std::string fresh = dir.Path("server.lock");
  {
    // The inner scope ends the lock's life, so the later check sees the file after the destructor
    // ran.
    auto lock = FileLock::TryLock(fresh, 0600);
    ASSERT_THAT(lock, IsOk());
    EXPECT_TRUE(lock->held());
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0) << "the lock file stays on disk";

  const std::string existing = dir.WriteFile("existing.lock", "keep me").string();
  auto lock = FileLock::TryLock(existing);
  ASSERT_THAT(lock, IsOk());
  EXPECT_THAT(lock->Unlock(), IsOk());
  EXPECT_EQ(dir.ReadFile("existing.lock"), "keep me");
}

TEST(FileLockTest, SecondHolderIsRefusedUntilRelease) {
  ostrel::testing::TempDir dir;
  const std::string path = dir.Path("x.lock");
  auto first = FileLock::TryLock(path);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(FileLock::TryLock(path), ErrorIs(kErrLocked)) << "same process, other open file";
  EXPECT_EQ(TryLockInChild(path), 1) << "other process";

  // Moving the lock keeps it held; the moved-from object releases nothing.
  FileLock moved = std::move(*first);
  // Destroys the moved-from lock inside `first`; the next check proves that this did not release
  // the lock now owned by `moved`.
  first = Fail("gone");
  EXPECT_EQ(TryLockInChild(path), 1);

  EXPECT_THAT(moved.Unlock(), IsOk());
  EXPECT_FALSE(moved.held());
  EXPECT_THAT(moved.Unlock(), IsOk()) << "unlocking twice is harmless";
  // The child takes the lock and drops it by exiting, which leaves it free for `again`.
  EXPECT_EQ(TryLockInChild(path), 0);
  auto again = FileLock::TryLock(path);
  EXPECT_THAT(again, IsOk());
}

TEST(FileLockTest, LockOfAKilledProcessIsDropped) {
  ostrel::testing::TempDir dir;
  const std::string path = dir.Path("x.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT, 0600);
    // On failure the child exits without writing, which the parent notices as end of file on the
    // pipe.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
    char c = 'x';
    (void)::write(ready[1], &c, 1);
    // Keeps the lock held until the parent kills the process, so no cleanup code can release it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Waits until the child really holds the lock. The parent closed its own write end first,
  // otherwise a dead child would leave this read blocked.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "child failed to take the lock";
  ::close(ready[0]);
  EXPECT_THAT(FileLock::TryLock(path), ErrorIs(kErrLocked));
  ::kill(pid, SIGKILL);
  // Reaping the child first ensures that its descriptors are closed, so the last attempt does not
  // race with its exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_THAT(FileLock::TryLock(path), IsOk());
}

TEST(FileLockTest, OpenFailureIsAnOsError) {
  ostrel::testing::TempDir dir;
  // O_CREAT makes only the last path component, so the missing directories give ENOENT.
  const std::string path = dir.Path("missing/dir/x.lock");
  auto lock = FileLock::TryLock(path);
  EXPECT_THAT(lock, ErrorIs(kErrNotExist));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace ostrel
