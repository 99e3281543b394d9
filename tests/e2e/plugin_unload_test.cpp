// A receiver application as it treats KVTBridge at its exit or when the operator removes the
// plug-in: it loads the built library, starts it, serves it notifications, then sends PN_CLOSE,
// calls xrsPluginDone and unloads the library, whoever is still connected and whatever the
// plug-in's threads are doing. The host must live on, and load, start and be served again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvtbridge/protocol.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/temp_directory.h"
#include "xrs/xrs_contract.h"

namespace {

using testing_support::TcpClient;

constexpr xrs::Word kHost = 0x6100;
// Generous: a loaded or emulated machine only makes the waits below slower.
constexpr uint32_t kWaitMs = 120000;

bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs = kWaitMs) {
  for (uint32_t waited = 0; !condition(); waited += 10) {
    if (waited >= timeoutMs) return false;
    platform::SleepMs(10);
  }
  return true;
}

// The library as the host holds it: loaded, its four exports, started or not.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(testing_support::FakeServer& server) : server_(server) {
    info_.ProductName("G33DDC").SerialNumber("SN-0042").ModelText("WR-G33DDC")
        .FrequencyRange(9, 49999).IfShiftMaximum(4000).MaxVolume(31);
  }
  ~LoadedPlugin() {
    if (library_ != nullptr) CloseDoneAndUnload();
  }

  ::testing::AssertionResult LoadAndStart() {
    library_ = platform::LoadLibraryFile(KVTBRIDGE_FILE);
    if (library_ == nullptr) {
      return ::testing::AssertionFailure() << KVTBRIDGE_FILE << ": " << platform::LastLibraryError();
    }
    init_ = reinterpret_cast<xrs::PluginInitFn>(platform::FindSymbol(library_, xrs::kExportInit));
    start_ = reinterpret_cast<xrs::PluginStartFn>(platform::FindSymbol(library_, xrs::kExportStart));
    notify_ =
        reinterpret_cast<xrs::PluginNotifyFn>(platform::FindSymbol(library_, xrs::kExportNotify));
    done_ = reinterpret_cast<xrs::PluginDoneFn>(platform::FindSymbol(library_, xrs::kExportDone));
    if (init_ == nullptr || start_ == nullptr || notify_ == nullptr || done_ == nullptr) {
      return ::testing::AssertionFailure() << "an export is missing";
    }
    char name[64] = {};
    init_(0x100, "unload-host", name, sizeof name);
    // Where the About box is a real window, it is closed so that the start can go on.
    std::atomic<bool> started{false};
    std::thread closer;
    if (platform::InformationBoxIsModal()) {
      closer = std::thread([&] {
        while (!started) platform::CloseInformationBox(kvtbridge::kAboutCaption, nullptr, 100);
      });
    }
    xrs::Word filter = 0;
    const xrs::Word reference = start_(kHost, info_.data(), server_.callback(), &filter);
    started = true;
    if (closer.joinable()) closer.join();
    if (reference == 0xFFFFFFFFu) return ::testing::AssertionFailure() << "the start failed";
    return ::testing::AssertionSuccess();
  }

  void Notify(xrs::Word message, xrs::Word parameter) { notify_(kHost, message, parameter, 0, 0); }

  void CloseAndDone() {
    Notify(xrs::PN_CLOSE, 0);
    done_();
  }
  void Unload() {
    platform::FreeLibraryFile(library_);
    library_ = nullptr;
  }
  void CloseDoneAndUnload() {
    CloseAndDone();
    Unload();
  }

 private:
  testing_support::FakeServer& server_;
  testing_support::ReceiverInfoBuilder info_;
  platform::LibraryHandle library_ = nullptr;
  xrs::PluginInitFn init_ = nullptr;
  xrs::PluginStartFn start_ = nullptr;
  xrs::PluginNotifyFn notify_ = nullptr;
  xrs::PluginDoneFn done_ = nullptr;
};

// A client of the plug-in, retried until its listener takes it.
std::unique_ptr<TcpClient> Connect() {
  std::unique_ptr<TcpClient> client;
  Eventually([&] {
    client.reset(new TcpClient(testing_support::kKvtPort, 20000));
    return client->connected();
  });
  return client;
}

// Whether a log file the plug-in wrote into this process's temporary directory holds `text`.
bool LogsContain(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator(platform::TempDirectory())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

// What each case leaves the plug-in doing when the host closes and unloads it.
struct Scene {
  std::vector<std::unique_ptr<TcpClient>> clients;  // each must see its connection end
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
  Scene scene;
  if (GetParam().portHeld) {
    scene.portHolder = platform::CreateTcpSocket();
    ASSERT_TRUE(platform::BindAnyIPv4(scene.portHolder, testing_support::kKvtPort));
    ASSERT_TRUE(platform::Listen(scene.portHolder, 5));
  }
  {
    LoadedPlugin plugin(server);
    ASSERT_TRUE(plugin.LoadAndStart());
    GetParam().setUp(plugin, scene);
    if (HasFatalFailure()) return;
    plugin.CloseAndDone();
    // Every thread the plug-in started has ended by now (the system may list one a moment longer),
    // and its clients see their connection closed.
    EXPECT_TRUE(Eventually([&] { return platform::ProcessThreadCount() == threads_; }))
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
  LoadedPlugin again(server);
  ASSERT_TRUE(again.LoadAndStart());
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

// What a host does with the plug-in over days of use, round after round: load, start, a few
// clients, close, done, unload. The process's threads, descriptors (or handles) and heap end each
// round where they started.
TEST(PluginUnloadLoopTest, EveryRoundGivesBackWhatItTook) {
  ASSERT_TRUE(platform::NetStartup());
  const std::filesystem::path logs = testing_support::MakeOwnTempDirectory("kvt_unload_loop_");
  ASSERT_FALSE(logs.empty());
  testing_support::FakeServer server;
  const auto round = [&] {
    {
      LoadedPlugin plugin(server);
      ASSERT_TRUE(plugin.LoadAndStart());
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
  EXPECT_TRUE(Eventually([&] { return platform::ProcessThreadCount() == threads; }))
      << platform::ProcessThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return platform::ProcessHandleCount() == handles; }))
      << platform::ProcessHandleCount() << " handles, " << handles << " before";
  // The system keeps a bounded amount for the threads it caches; a leak grows with the rounds.
  const int64_t grown = platform::ProcessHeapBytes() - heap;
  EXPECT_LE(grown, kHeapSlackBytes) << "the heap grew by " << grown << " bytes in " << kRounds
                                    << " rounds";
  platform::NetCleanup();
  testing_support::RemoveOwnTempDirectory(logs);
}
