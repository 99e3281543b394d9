// The per-user start at logon: the user's Run value set to this very program and removed again,
// as the system's own reg.exe reads the registry; where it is not offered, a refusal that says so.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace {

constexpr char kName[] = "XRS autostart test";

// What `reg query` says of the user's Run value kName: its exit code and output.
int RegQuery(std::string* output) {
  platform::ChildProcess child = platform::StartChildProcess(
      {"reg.exe", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", kName});
  EXPECT_NE(0u, child.process) << "reg.exe cannot be started";
  if (child.process == 0) return -1;
  platform::CloseChildInput(child);
  char buffer[512];
  for (int n; (n = platform::ReadChildOutput(child, buffer, sizeof buffer)) > 0;)
    output->append(buffer, n);
  platform::CloseChildOutput(child);
  int exitCode = -1;
  EXPECT_TRUE(platform::WaitChildProcess(child, 60000, &exitCode));
  return exitCode;
}

TEST(AutostartTest, UserRunValueNamesThisProgramAndGoesAgainWindowsOnly) {
  std::string error;
  if (!platform::UserAutostartOffered()) {
    EXPECT_FALSE(platform::SetUserAutostart(kName, true, &error));
    EXPECT_NE(std::string::npos, error.find("not offered")) << error;
    EXPECT_FALSE(platform::UserAutostartSet(kName));
    GTEST_SKIP() << "the user's Run value is Windows' (the Windows build runs this under Wine)";
  }
  ASSERT_TRUE(platform::SetUserAutostart(kName, false, &error)) << error;  // not there: no error
  std::string output;
  EXPECT_NE(0, RegQuery(&output)) << output;
  EXPECT_FALSE(platform::UserAutostartSet(kName));

  ASSERT_TRUE(platform::SetUserAutostart(kName, true, &error)) << error;
  EXPECT_TRUE(platform::UserAutostartSet(kName));
  EXPECT_FALSE(platform::MachineAutostartSet(kName)) << "the user's value is not every user's";
  output.clear();
  EXPECT_EQ(0, RegQuery(&output)) << output;
  // The program's full path, quoted, as the value's whole command.
  const std::string program = platform::ExecutableDirectory() + "platform_autostart_test.exe";
  EXPECT_NE(std::string::npos, output.find("REG_SZ    \"" + program + "\"")) << output;

  ASSERT_TRUE(platform::SetUserAutostart(kName, false, &error)) << error;
  EXPECT_FALSE(platform::UserAutostartSet(kName));
  output.clear();
  EXPECT_NE(0, RegQuery(&output)) << output;
}

}  // namespace
