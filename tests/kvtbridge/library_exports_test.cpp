// The built plug-in library as the server loads it: the four undecorated exports, reachable by
// name.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/library.h"
#include "xrs/xrs_contract.h"

namespace {

// The order is load, init, done, unload, because the addresses from FindSymbol can be called only
// while the library is loaded.
TEST(LibraryExportsTest, FourEntryPointsByTheirPlainNames) {
  platform::LibraryHandle library = platform::LoadLibraryFile(KVTBRIDGE_LIBRARY);
  ASSERT_NE(nullptr, library) << KVTBRIDGE_LIBRARY << ": " << platform::LastLibraryError();
  // EXPECT lets one run report each missing name. The two functions called below are looked up
  // again under ASSERT, since a call through null would crash the test program.
  for (const char* name :
       {xrs::kExportInit, xrs::kExportStart, xrs::kExportNotify, xrs::kExportDone}) {
    EXPECT_NE(nullptr, platform::FindSymbol(library, name)) << name;
  }
  auto init = reinterpret_cast<xrs::PluginInitFn>(platform::FindSymbol(library, xrs::kExportInit));
  ASSERT_NE(nullptr, init);
  char name[64] = {};
  EXPECT_EQ(1u, init(0x100, "test", name, sizeof name));
  EXPECT_STREQ("KVTBridge for Tessaly", name);
  auto done = reinterpret_cast<xrs::PluginDoneFn>(platform::FindSymbol(library, xrs::kExportDone));
  ASSERT_NE(nullptr, done);
  done();
  platform::FreeLibraryFile(library);
}

}  // namespace
