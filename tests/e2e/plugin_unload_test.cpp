// A receiver application as it treats KVTBridge at its exit or when the operator removes the
// plug-in: it loads the built library, starts it, serves it notifications, then sends PN_CLOSE,
// calls xrsPluginDone and unloads the library, whoever is still connected and whatever the
// plug-in's threads are doing. The host must live on, and load, start and be served again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/network.h"
#include "platform/testing.h"
#include "platform/threads.h"
#include "tests/e2e/unloading_host.h"
#include "tests/support/fake_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/temp_directory.h"
#include "xrs/xrs_contract.h"

namespace {

using testing_support::TcpClient;
using unloading_host::Connect;
using unloading_host::Eventually;
using unloading_host::LoadedPlugin;

// Whether a log file the plug-in wrote into this process's temporary directory holds `text`.
bool LogsContain(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator(platform::TempDirectory())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

// What each case leaves the plug-in doing when the host closes and unloads it.
struct Scene {
  std::vector<std::unique_ptr<TcpClient>> clients;           // each must see its connection end
  platform::SocketHandle silent = platform::kInvalidSocket;  // a client that never reads
  platform::SocketHandle portHolder = platform::kInvalidSocket;
  ~Scene() {
    if (silent != platform::kInvalidSocket) platform::CloseSocket(silent);
    if (portHolder != platform::kInvalidSocket) platform::CloseSocket(portHolder);
  }
};

struct UnloadCase {
  const char* name;
  std::function<void(LoadedPlugin&, Scene&)> setUp;
  bool portHeld = false;  // another program holds the port when the plug-in starts
};
void PrintTo(const UnloadCase& c, std::ostream* os) { *os << c.name; }

void IdleClient(LoadedPlugin&, Scene& scene) {
  scene.clients.push_back(Connect());
  ASSERT_EQ("G33DDC\n", scene.clients.back()->Ask("GET RECEIVER"));
}

void ClientInTheMiddleOfALine(LoadedPlugin&, Scene& scene) {
  scene.clients.push_back(Connect());
  ASSERT_EQ("G33DDC\n", scene.clients.back()->Ask("GET RECEIVER"));
  scene.clients.back()->Send("GET FR");
}

// The request waits in its slot for a notification that never comes.
void SetWaitingForItsNotification(LoadedPlugin& plugin, Scene& scene) {
  plugin.Notify(xrs::PN_POWER, 1);
  scene.clients.push_back(Connect());
  ASSERT_EQ("OK\n", scene.clients.back()->Ask("SET FREQ 7000000"));
}

void FiveHundredSessions(LoadedPlugin&, Scene& scene) {
  for (int i = 0; i < 500; ++i) {
    scene.clients.push_back(Connect());
    ASSERT_TRUE(scene.clients.back()->connected()) << "client " << i;
  }
  // Every one of them served, so every session thread is running.
  for (auto& client : scene.clients) ASSERT_EQ("G33DDC\n", client->Ask("GET RECEIVER"));
}

// Asks for the help text over and over and reads none of it, until the plug-in's session is held
// in a send (the system's buffers both ways are full, so ours take no more).
void ClientThatNeverReads(LoadedPlugin&, Scene& scene) {
  scene.clients.push_back(Connect());  // served before the silent one, and after it
  ASSERT_EQ("G33DDC\n", scene.clients.back()->Ask("GET RECEIVER"));
  scene.silent = platform::CreateTcpSocket();
  ASSERT_TRUE(Eventually(
      [&] { return platform::ConnectLoopback(scene.silent, testing_support::kKvtPort); }));
  ASSERT_TRUE(platform::SetNonBlocking(scene.silent, true));
  std::string burst;
  while (burst.size() < 65536) burst += "HELP\n";
  // At once, well within the session's send time-out, after which it would end by itself.
  ASSERT_TRUE(Eventually([&] {
    for (;;) {
      if (platform::Send(scene.silent, burst.data(), static_cast<int>(burst.size())) < 0) {
        return platform::LastNetErrorWouldBlock();
      }
    }
  }));
  ASSERT_EQ("G33DDC\n", scene.clients.back()->Ask("GET RECEIVER"));
}

// Another program holds the port (taken before the start), so the listener tries to bind it again
// and again; the DEBUG log, written at the next notification, says so.
void PortHeldByAnotherProgram(LoadedPlugin& plugin, Scene&) {
  ASSERT_TRUE(Eventually([&] {
    plugin.Notify(xrs::PNR_VOLUME, 12);
    return LogsContain("Listener,Bind Failed Retrying");
  }));
}

class PluginUnloadTest : public ::testing::TestWithParam<UnloadCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::NetStartup());
    logs_ = testing_support::MakeOwnTempDirectory("kvt_unload_");
    ASSERT_FALSE(logs_.empty());
    threads_ = platform::ProcessThreadCount();
  }
  void TearDown() override {
    platform::NetCleanup();
    testing_support::RemoveOwnTempDirectory(logs_);
  }

  testing_support::FakeServer server;
  std::filesystem::path logs_;
  int threads_ = 0;
};

TEST_P(PluginUnloadTest, TheHostLivesOnAndServesTheReloadedPlugin) {
  std::string error;
  Scene scene;
  if (GetParam().portHeld) {
    scene.portHolder = platform::CreateTcpSocket();
    ASSERT_TRUE(platform::BindAnyIPv4(scene.portHolder, testing_support::kKvtPort));
    ASSERT_TRUE(platform::Listen(scene.portHolder, 5));
  }
  {
    LoadedPlugin plugin(KVTBRIDGE_FILE, server);
    ASSERT_TRUE(plugin.LoadAndStart(&error)) << error;
    GetParam().setUp(plugin, scene);
    if (HasFatalFailure()) return;
    plugin.CloseAndDone();
    // Every thread the plug-in started has ended by now (the system may list one a moment longer,
    // and may have ended threads of its own meanwhile), and its clients see their connection
    // closed.
    EXPECT_TRUE(Eventually([&] { return platform::ProcessThreadCount() <= threads_; }))
        << platform::ProcessThreadCount() << " threads, " << threads_ << " before";
    for (auto& client : scene.clients) EXPECT_TRUE(client->WaitForEnd());
    plugin.Unload();
    EXPECT_FALSE(platform::LibraryStillLoaded(KVTBRIDGE_FILE));
  }
  if (scene.portHolder != platform::kInvalidSocket) {
    platform::CloseSocket(scene.portHolder);
    scene.portHolder = platform::kInvalidSocket;
  }
  // The same host loads, starts and is served by the plug-in again.
  LoadedPlugin again(KVTBRIDGE_FILE, server);
  ASSERT_TRUE(again.LoadAndStart(&error)) << error;
  auto client = Connect();
  EXPECT_EQ("G33DDC\n", client->Ask("GET RECEIVER"));
  again.CloseDoneAndUnload();
  EXPECT_TRUE(client->WaitForEnd());
  EXPECT_FALSE(platform::LibraryStillLoaded(KVTBRIDGE_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginUnloadTest,
    ::testing::Values(UnloadCase{"IdleClient", IdleClient},
                      UnloadCase{"ClientInTheMiddleOfALine", ClientInTheMiddleOfALine},
                      UnloadCase{"SetWaitingForItsNotification", SetWaitingForItsNotification},
                      UnloadCase{"FiveHundredSessions", FiveHundredSessions},
                      UnloadCase{"ClientThatNeverReads", ClientThatNeverReads},
                      UnloadCase{"PortHeldByAnotherProgram", PortHeldByAnotherProgram, true}),
    [](const ::testing::TestParamInfo<UnloadCase>& info) { return std::string(info.param.name); });

}  // namespace

// A host that unloads the plug-in after PN_CLOSE without calling xrsPluginDone, while a client's
// session still waits for its next line: the session's thread holds its own reference on the
// library, so the host lives on and the session answers that line and ends. On Windows the thread
// drops the reference as it ends and the library goes with it; POSIX has no such call, so there
// the library stays mapped, unused, until the process ends.
TEST(PluginUnloadWithoutDoneTest, TheLastThreadOfThePluginLetsGoOfTheLibrary) {
  ASSERT_TRUE(platform::NetStartup());
  const std::filesystem::path logs = testing_support::MakeOwnTempDirectory("kvt_unload_nodone_");
  ASSERT_FALSE(logs.empty());
  testing_support::FakeServer server;
  std::string error;
  LoadedPlugin plugin(KVTBRIDGE_FILE, server);
  ASSERT_TRUE(plugin.LoadAndStart(&error)) << error;
  auto client = Connect();
  ASSERT_EQ("G33DDC\n", client->Ask("GET RECEIVER"));
  plugin.Notify(xrs::PN_CLOSE, 0);
  plugin.Unload();
  EXPECT_TRUE(platform::LibraryStillLoaded(KVTBRIDGE_FILE));
  EXPECT_EQ("G33DDC\n", client->Ask("GET RECEIVER"));
  EXPECT_TRUE(client->WaitForEnd());
  if (platform::kThreadsLetGoOfTheirLibrary) {
    EXPECT_TRUE(Eventually([] { return !platform::LibraryStillLoaded(KVTBRIDGE_FILE); }));
  } else {
    EXPECT_TRUE(platform::LibraryStillLoaded(KVTBRIDGE_FILE));
  }
  platform::NetCleanup();
  testing_support::RemoveOwnTempDirectory(logs);
}

// What a host does with the plug-in over days of use, round after round: load, start, a few
// clients, close, done, unload. The process's threads, descriptors (or handles) and heap end each
// round where they started.
TEST(PluginUnloadLoopTest, EveryRoundGivesBackWhatItTook) {
  ASSERT_TRUE(platform::NetStartup());
  const std::filesystem::path logs = testing_support::MakeOwnTempDirectory("kvt_unload_loop_");
  ASSERT_FALSE(logs.empty());
  testing_support::FakeServer server;
  std::string error;
  const auto round = [&] {
    {
      LoadedPlugin plugin(KVTBRIDGE_FILE, server);
      ASSERT_TRUE(plugin.LoadAndStart(&error)) << error;
      plugin.Notify(xrs::PN_POWER, 1);
      auto idle = Connect();
      auto midLine = Connect();
      auto setter = Connect();
      ASSERT_EQ("G33DDC\n", idle->Ask("GET RECEIVER"));
      ASSERT_EQ("G33DDC\n", midLine->Ask("GET RECEIVER"));
      midLine->Send("GET FR");
      ASSERT_EQ("OK\n", setter->Ask("SET FREQ 7000000"));
      plugin.CloseDoneAndUnload();
      for (TcpClient* client : {idle.get(), midLine.get(), setter.get()}) {
        EXPECT_TRUE(client->WaitForEnd());
      }
    }
    EXPECT_FALSE(platform::LibraryStillLoaded(KVTBRIDGE_FILE));
    server.ClearCalls();
  };
  // The first rounds set up what stays for the process's life: the system's network and loader
  // state, the run-time's own.
  for (int i = 0; i < 2; ++i) round();
  const int threads = platform::ProcessThreadCount();
  const int handles = platform::ProcessHandleCount();
  const int64_t heap = platform::ProcessHeapBytes();
  constexpr int kRounds = 20;
  constexpr int64_t kHeapSlackBytes = 16 * 1024;
  for (int i = 0; i < kRounds && !HasFailure(); ++i) round();
  EXPECT_TRUE(Eventually([&] { return platform::ProcessThreadCount() <= threads; }))
      << platform::ProcessThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return platform::ProcessHandleCount() <= handles; }))
      << platform::ProcessHandleCount() << " handles, " << handles << " before";
  // The system keeps a bounded amount for the threads it caches; a leak grows with the rounds.
  const int64_t grown = platform::ProcessHeapBytes() - heap;
  EXPECT_LE(grown, kHeapSlackBytes)
      << "the heap grew by " << grown << " bytes in " << kRounds << " rounds";
  platform::NetCleanup();
  testing_support::RemoveOwnTempDirectory(logs);
}
