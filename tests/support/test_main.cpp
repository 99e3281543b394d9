// The test programs' main. Many cases leave a listener or session thread running when they end, as
// a host does with a plug-in; the program then ends the way the host does (platform::EndProcess),
// not by returning from main.
#include <gtest/gtest.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::EndProcess(RUN_ALL_TESTS());
}
