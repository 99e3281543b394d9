// Naming a client on this computer by its program and process, from the system's table of TCP
// connections: our own connection, a child program's, and one whose client has gone. Each client
// has sent something first: Wine sees a socket in its program's process only once it has been used
// there (a connect alone is the Wine server's).
#include "platform/connection_owner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/network.h"
#include "platform/process.h"

namespace {

class ConnectionOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    listening_ = platform::CreateTcpSocket();
    ASSERT_NE(platform::kInvalidSocket, listening_);
    ASSERT_TRUE(platform::BindIPv4(listening_, 0x7F000001u, 0));
    ASSERT_TRUE(platform::Listen(listening_, 4));
    port_ = platform::LocalPort(listening_);
    ASSERT_NE(0, port_);
  }
  void TearDown() override {
    if (listening_ != platform::kInvalidSocket) platform::CloseSocket(listening_);
    platform::NetCleanup();
  }

  platform::SocketHandle listening_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

// Reads up to and with the next LF: what came, empty at the end.
std::string ReadLine(platform::SocketHandle s) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && platform::Recv(s, &c, 1) == 1) line += c;
  return line;
}

// Reads the child's "pid N" line; 0 when it does not come.
uint32_t ChildPid(platform::ChildProcess& child) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && platform::ReadChildOutput(child, &c, 1) == 1)
    line += c;
  unsigned pid = 0;
  return std::sscanf(line.c_str(), "pid %u", &pid) == 1 ? pid : 0;
}

TEST_F(ConnectionOwnerTest, OwnConnectionNamesThisProgram) {
  const platform::SocketHandle client = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::ConnectLoopback(client, port_));
  const platform::SocketHandle accepted = platform::Accept(listening_);
  ASSERT_NE(platform::kInvalidSocket, accepted);
  ASSERT_EQ(2, platform::Send(client, "f\n", 2));
  EXPECT_EQ("f\n", ReadLine(accepted));
  platform::ConnectionOwner owner;
  EXPECT_TRUE(platform::FindConnectionOwner(accepted, &owner));
  EXPECT_EQ(platform::CurrentProcessId(), owner.processId);
  EXPECT_EQ(TEST_PROGRAM_FILE, owner.program);
  platform::CloseSocket(accepted);
  platform::CloseSocket(client);
}

TEST_F(ConnectionOwnerTest, ChildProgramIsNamedAndAGoneOneIsNot) {
  platform::ChildProcess child = platform::StartChildProcess(
      {platform::ExecutableDirectory() + CLIENT_FILE, std::to_string(port_), "hello"});
  ASSERT_NE(0u, child.process);
  const platform::SocketHandle accepted = platform::Accept(listening_);
  ASSERT_NE(platform::kInvalidSocket, accepted);
  EXPECT_EQ("hello\n", ReadLine(accepted));
  ASSERT_EQ(1, platform::Send(accepted, "y", 1));
  const uint32_t pid = ChildPid(child);
  ASSERT_NE(0u, pid);
  platform::ConnectionOwner owner;
  EXPECT_TRUE(platform::FindConnectionOwner(accepted, &owner));
  EXPECT_EQ(pid, owner.processId);
  EXPECT_EQ(CLIENT_FILE, owner.program);

  // The client ends: its half-closed end belongs to no process any more, and is named by none.
  platform::CloseChildInput(child);
  int exitCode = -1;
  EXPECT_TRUE(platform::WaitChildProcess(child, 60000, &exitCode));
  EXPECT_EQ(0, exitCode);
  platform::CloseChildOutput(child);
  EXPECT_EQ("", ReadLine(accepted));  // its end has come
  platform::ConnectionOwner gone;
  EXPECT_FALSE(platform::FindConnectionOwner(accepted, &gone)) << gone.program;
  platform::CloseSocket(accepted);
}

TEST_F(ConnectionOwnerTest, SocketWithoutPeerHasNoOwner) {
  platform::ConnectionOwner owner;
  EXPECT_FALSE(platform::FindConnectionOwner(listening_, &owner));
}

}  // namespace
