// Drives KVTBridge's exports as the server does, with the fake server behind the callback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kvtbridge/listener_thread.h"
#include "kvtbridge/protocol.h"
#include "platform/message_box.h"
#include "platform/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_server.h"
#include "xrs/plugin_exports.h"

namespace testing_support {

class KvtTest : public ::testing::Test {
 protected:
  KvtTest() : threadsBefore(platform::ProcessThreadCount()) {
    // The check below is that Done joins every thread, not how soon: an emulated machine beside
    // other runs can take longer than the server's bound to schedule 500 ending threads.
    kvtbridge::SetEndThreadsWaitForTesting(std::chrono::minutes(10));
    info.ProductName("G33DDC")
        .SerialNumber("SN-0042")
        .ModelText("WR-G33DDC Rack")
        .FrequencyRange(9, 49999)
        .IfShiftMaximum(4000)
        .MaxVolume(31);
  }

  // xrsPluginStart as the server calls it. Where the About box is a real window, a helper thread
  // closes it (and keeps its text) so that the start can go on.
  xrs::Word Start(xrs::Word hostHandle, const void* receiverInfo, xrs::Word* filter,
                  xrs::ServerCallback callback) {
    std::atomic<bool> started{false};
    std::thread closer;
    if (platform::InformationBoxIsModal()) {
      closer = std::thread([&] {
        while (!started) {
          std::string text;
          if (platform::CloseInformationBox(kvtbridge::kAboutCaption, &text, 100)) {
            aboutTexts.push_back(text);
          }
        }
      });
    }
    const xrs::Word reference = xrsPluginStart(hostHandle, receiverInfo, callback, filter);
    started = true;
    if (closer.joinable()) closer.join();
    return reference;
  }
  xrs::Word Start(xrs::Word hostHandle) {
    return Start(hostHandle, info.data(), &filterWord, server.callback());
  }

  // As a host does before it unloads the plug-in: every thread the plug-in started has ended when
  // xrsPluginDone returns, whatever the case left it doing.
  ~KvtTest() override {
    xrsPluginDone();
    EXPECT_TRUE(kvtbridge::LastEndJoinedEveryThread()) << "a thread of the plug-in did not end";
    // And none that the plug-in did not record. Wine starts and ends threads of its own in a
    // process, so the process's count says something only natively.
    if (XRS_SYSTEM_THREADS_COME_AND_GO) return;
    // The system may list an ended thread a moment longer.
    EXPECT_TRUE(
        Eventually([this] { return platform::ProcessThreadCount() <= threadsBefore; }, 60000))
        << "threads left running: " << platform::ProcessThreadCount() << ", " << threadsBefore
        << " before";
  }

  void Notify(xrs::Word hostHandle, xrs::Word message, xrs::Word parameter) {
    xrsPluginNotify(hostHandle, message, parameter, 0, 0);
  }

  const int threadsBefore;
  FakeServer server;
  ReceiverInfoBuilder info;
  xrs::Word filterWord = 0;
  std::vector<std::string> aboutTexts;
};

}  // namespace testing_support
