// The worker lock as the job store's callers see it: held by one process at a time, and free
// again as soon as its holder is gone, however it ended.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "hx_common/job_store.h"

namespace {

// Each test gets its own fresh temporary directory; TearDown removes only the lock file and the
// directory, so nothing else may be left in it.
class WorkerLockTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/hx-worker-lock-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    unlink((dir + hx::common::WORKER_LOCK).c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(WorkerLockTest, OneHolderAtATime) {
  EXPECT_FALSE(hx::common::job_running(dir));  // no lock file yet
  {
    hx::common::WorkerLock first(dir);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(hx::common::job_running(dir));
    // A second lock on the same directory is refused while `first` lives, even in the same
    // process, and reports busy rather than an error.
    hx::common::WorkerLock second(dir, 0.1);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.busy());
  }
  // Leaving the scope destroys `first`, which must release the lock for this check and `again` to
  // pass.
  EXPECT_FALSE(hx::common::job_running(dir));
  hx::common::WorkerLock again(dir);
  EXPECT_TRUE(again.held());
}

TEST_F(WorkerLockTest, AKilledHolderFreesTheJob) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the lock, reports through the pipe and then waits in pause() until killed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hx::common::WorkerLock lock(dir);
    char held = lock.held() ? '1' : '0';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char held = 0;
  // Blocking on this read makes the parent's checks run only after the child has tried for the
  // lock.
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, '1');
  EXPECT_TRUE(hx::common::job_running(dir));
  EXPECT_TRUE(hx::common::WorkerLock(dir).busy());
  // SIGKILL runs no destructor, so the lock can only be freed by the process ending; waitpid makes
  // sure it has ended before the check.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(hx::common::job_running(dir));
  close(ready[0]);
  close(ready[1]);
}

TEST_F(WorkerLockTest, NoJobDirectory) {
  const std::string missing = dir + "/missing";
  EXPECT_FALSE(hx::common::job_running(missing));
  // A missing job directory gives neither held nor busy, with the failure recorded as ENOENT.
  hx::common::WorkerLock lock(missing);
  EXPECT_FALSE(lock.held() || lock.busy());
  EXPECT_EQ(lock.error(), ENOENT);
}

}  // namespace
