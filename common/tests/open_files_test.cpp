/*
 * Checks how claims on a budget of open files are counted and given back, and how the process
 * limit feeds that budget. Copies of a claim share one share of the budget, which returns when the
 * last copy goes. The limit test changes process-wide state, so it runs in a forked child that
 * reports through its exit code.
 */
#include "tarnuvo/common/open_files.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace tarnuvo {
namespace {

TEST(OpenFileBudget, ClaimsFitTheCapacityAndComeBackWithTheirLastCopy) {
  OpenFileBudget budget(4);
  OpenFileClaim part = budget.try_claim(2);
  ASSERT_TRUE(part);
  OpenFileClaim copy = part;
  EXPECT_TRUE(budget.try_claim(1));  // a claim nobody keeps goes back at once
  OpenFileClaim source = budget.try_claim(1);
  ASSERT_TRUE(source);
  OpenFileClaim last = budget.try_claim(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(budget.in_use(), 4u);
  EXPECT_FALSE(budget.try_claim(1));
  // Beyond the capacity only when asked to.
  {
    OpenFileClaim over = budget.claim_anyway(2);
    EXPECT_TRUE(over);
    EXPECT_EQ(budget.in_use(), 6u);
  }
  // The copy still holds the same two files, so the count stays at 4; emptying the copy as well
  // brings it down to 2, held by source and last.
  part = OpenFileClaim();
  EXPECT_EQ(budget.in_use(), 4u);
  copy = OpenFileClaim();
  EXPECT_EQ(budget.in_use(), 2u);
  EXPECT_TRUE(budget.try_claim(2));
}

TEST(OpenFileBudget, AClaimOutlivesItsBudget) {
  OpenFileClaim kept;
  {
    auto budget = std::make_shared<OpenFileBudget>(1);
    kept = budget->try_claim(1);
  }
  EXPECT_TRUE(kept);
}

// In a child: the soft limit lowered, then raised to the hard one; the
// budget takes half of it.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOneAndTheBudgetTakesHalf) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    // Each failed step has its own exit code, because a gtest failure recorded in the child would
    // not reach the parent. Code 10 alone means skip.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 512) ::_exit(10);
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
    if (open_file_limit() != 256) ::_exit(12);
    if (raise_open_file_limit() != limit.rlim_max) ::_exit(13);
    if (open_file_limit() != limit.rlim_max) ::_exit(14);
    // An unlimited hard limit has no useful half, so the capacity is compared only for a finite
    // one.
    if (limit.rlim_max != RLIM_INFINITY && OpenFileBudget::for_process()->capacity() != limit.rlim_max / 2) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "the hard limit on open files is below 512";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnuvo
