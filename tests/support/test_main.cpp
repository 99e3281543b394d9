// The test programs' main. KVTBridge's cases end the plug-in's threads through xrsPluginDone, as a
// host does; the tools' cases (kvt-web's server, kvt-rigctld's sessions) leave threads of theirs
// running, so every program ends as a process does with threads still running
// (platform::EndProcess), not by returning from main.
#include <gtest/gtest.h>

#include "platform/process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::EndProcess(RUN_ALL_TESTS());
}
