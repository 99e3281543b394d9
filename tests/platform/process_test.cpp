// Starting programs: every argument reaches the child as it was passed, whatever quotes, spaces
// and backslashes it holds (on Windows the command line is one string that the child's run-time
// splits again).
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Child() { return platform::ExecutableDirectory() + PRINT_ARGUMENTS_FILE; }

const std::vector<std::string> kArguments = {
    "plain",      "two words",        "",
    "say \"hi\"", R"(C:\dir\)",       R"(C:\dir\\)",
    R"(a\"b)",    R"(a\\"b)",         R"(\\server\share)",
    "tab\there",  "ends with space ",
};

// Reads the child's output to its end, then waits for the child: its output, and its exit code in
// `exitCode` (-1 when it did not end).
std::string ReadToEndAndWait(platform::ChildProcess& child, int* exitCode) {
  std::string output;
  char buffer[512];
  for (int n; (n = platform::ReadChildOutput(child, buffer, sizeof buffer)) > 0;)
    output.append(buffer, n);
  *exitCode = -1;
  EXPECT_TRUE(platform::WaitChildProcess(child, 60000, exitCode));
  return output;
}

TEST(ProcessTest, ChildSeesEveryArgumentAsPassed) {
  std::vector<std::string> command = {Child()};
  command.insert(command.end(), kArguments.begin(), kArguments.end());
  platform::ChildProcess child = platform::StartChildProcess(command);
  ASSERT_NE(0u, child.process);
  platform::CloseChildInput(child);
  int exitCode;
  const std::string output = ReadToEndAndWait(child, &exitCode);
  platform::CloseChildOutput(child);
  std::string expected;
  for (const std::string& argument : kArguments) expected += "[" + argument + "]\n";
  // The Windows run-time writes text mode: LF becomes CR LF.
  std::string unified;
  for (char c : output)
    if (c != '\r') unified += c;
  EXPECT_EQ(expected, unified);
  EXPECT_EQ(static_cast<int>(kArguments.size()), exitCode);
}

TEST(ProcessTest, RunProgramPassesEveryArgumentAsOne) {
  for (const std::string& argument : kArguments) {
    EXPECT_EQ(2, platform::RunProgram({Child(), argument, "last"})) << "[" << argument << "]";
  }
  EXPECT_EQ(-1, platform::RunProgram({platform::ExecutableDirectory() + "no-such-program"}));
}

// A process that the child started, or that Wine started on its behalf, can hold the child's output
// pipe long after the child has ended: the output still ends with the child.
TEST(ProcessTest, OutputEndsWithTheChildWhileAProcessItStartedHoldsThePipe) {
  platform::ChildProcess child = platform::StartChildProcess({Child(), "--leave-holder"});
  ASSERT_NE(0u, child.process);
  int exitCode;
  const std::string output = ReadToEndAndWait(child, &exitCode);
  EXPECT_EQ(0, exitCode);
  EXPECT_NE(std::string::npos, output.find("left")) << output;
  // The holder ends only once its input ends, which comes below.
  EXPECT_EQ(std::string::npos, output.find("held")) << output;
  platform::CloseChildInput(child);
  platform::CloseChildOutput(child);
}

// A test program ends while threads of the code under test still run. Returning from main there
// would run the exit handlers beside them; on Windows a statically linked program loses its
// exception tables to those, and a throw on such a thread ended it in std::terminate now and then.
TEST(ProcessTest, EndProcessEndsWithItsCodeWhileAThreadThrows) {
  for (int run = 0; run < 6; ++run) {
    EXPECT_EQ(7, platform::RunProgram({Child(), "--end-while-throwing"})) << "run " << run;
  }
}

}  // namespace
