// The end-to-end tests' waits follow a program's progress: its output, and the processor time its
// first thread uses (a window being made, a library being unloaded, print nothing for a while).
#include "tests/e2e/child_program.h"

#include <gtest/gtest.h>

#include "tests/support/progress_wait.h"

namespace e2e {
namespace {

std::string Child() { return BuiltFile(PRINT_ARGUMENTS_FILE); }

const uint32_t kStartTimeoutMs = testing_support::NoProgressMs();
// Far shorter than the child's silent phase, which only its processor time shows.
constexpr uint32_t kSilenceMs = 2000;

TEST(ChildProgramTest, ASilentChildThatComputesIsWaitedForPastTheTimeout) {
  ChildProgram child;
  ASSERT_TRUE(child.Start({Child(), "--compute", "8000"}));
  ASSERT_TRUE(child.WaitForOutput("started", kStartTimeoutMs)) << child.Output();
  EXPECT_TRUE(child.WaitForOutput("done", kSilenceMs)) << child.Output();
  EXPECT_EQ(0, child.WaitForExit(kStartTimeoutMs)) << child.Output();
}

TEST(ChildProgramTest, ASilentChildThatOnlyWaitsIsGivenUpOnAndEnded) {
  ChildProgram child;
  ASSERT_TRUE(child.Start({Child(), "--sleep", "600000"}));
  ASSERT_TRUE(child.WaitForOutput("started", kStartTimeoutMs)) << child.Output();
  EXPECT_FALSE(child.WaitForOutput("done", kSilenceMs)) << child.Output();
  EXPECT_EQ(-1, child.WaitForExit(kSilenceMs)) << child.Output();
}

}  // namespace
}  // namespace e2e
