// A receiver application as it treats KVTBridge: it loads the built library, starts it, serves it
// notifications, then sends PN_CLOSE, calls xrsPluginDone and unloads it. For the unload tests and
// the unload bench.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kvtbridge/protocol.h"
#include "platform/library.h"
#include "platform/message_box.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_server.h"
#include "tests/support/tcp_client.h"
#include "xrs/xrs_contract.h"

namespace unloading_host {

using testing_support::TcpClient;

inline constexpr xrs::Word kHost = 0x6100;
// Generous: a loaded or emulated machine only makes the waits below slower.
inline constexpr uint32_t kWaitMs = 120000;

inline bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs = kWaitMs) {
  return testing_support::Eventually(condition, timeoutMs);
}

// The library as the host holds it: loaded, its four exports, started or not.
class LoadedPlugin {
 public:
  LoadedPlugin(const std::string& path, testing_support::FakeServer& server)
      : path_(path), server_(server) {
    info_.ProductName("G33DDC")
        .SerialNumber("SN-0042")
        .ModelText("WR-G33DDC")
        .FrequencyRange(9, 49999)
        .IfShiftMaximum(4000)
        .MaxVolume(31);
  }
  ~LoadedPlugin() {
    if (library_ != nullptr) CloseDoneAndUnload();
  }

  // False, with the reason in `error`, when the library cannot be loaded or started.
  bool LoadAndStart(std::string* error) {
    library_ = platform::LoadLibraryFile(path_);
    if (library_ == nullptr) {
      *error = path_ + ": " + platform::LastLibraryError();
      return false;
    }
    init_ = reinterpret_cast<xrs::PluginInitFn>(platform::FindSymbol(library_, xrs::kExportInit));
    start_ =
        reinterpret_cast<xrs::PluginStartFn>(platform::FindSymbol(library_, xrs::kExportStart));
    notify_ =
        reinterpret_cast<xrs::PluginNotifyFn>(platform::FindSymbol(library_, xrs::kExportNotify));
    done_ = reinterpret_cast<xrs::PluginDoneFn>(platform::FindSymbol(library_, xrs::kExportDone));
    if (init_ == nullptr || start_ == nullptr || notify_ == nullptr || done_ == nullptr) {
      *error = path_ + ": an export is missing";
      return false;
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
    if (reference == 0xFFFFFFFFu) *error = "xrsPluginStart failed";
    return reference != 0xFFFFFFFFu;
  }

  void Notify(xrs::Word message, xrs::Word parameter) { notify_(kHost, message, parameter, 0, 0); }

  void Done() { done_(); }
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
  std::string path_;
  testing_support::FakeServer& server_;
  testing_support::ReceiverInfoBuilder info_;
  platform::LibraryHandle library_ = nullptr;
  xrs::PluginInitFn init_ = nullptr;
  xrs::PluginStartFn start_ = nullptr;
  xrs::PluginNotifyFn notify_ = nullptr;
  xrs::PluginDoneFn done_ = nullptr;
};

// A client of the plug-in, retried until its listener takes it.
inline std::unique_ptr<TcpClient> Connect() {
  std::unique_ptr<TcpClient> client;
  Eventually([&] {
    client.reset(new TcpClient(testing_support::kKvtPort, 20000));
    return client->connected();
  });
  return client;
}

}  // namespace unloading_host
