// The page, built into the program (generated from tools/kvt-web/page/ at build time).
#pragma once

#include <cstddef>

namespace kvtweb {

struct PageAsset {
  const char* path;  // "/", "/app.js", ...
  const char* contentType;
  const unsigned char* data;
  size_t size;
};

extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

}  // namespace kvtweb
