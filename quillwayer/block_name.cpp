#include "quillwayer/block_name.h"

namespace quillwayer {

BlockIdentity NameSharedBlock(const std::string& productName, const std::string& modelText) {
  auto names = [&modelText](const char* model) {
    return modelText.find(model) != std::string::npos;
  };
  if (names("G305")) return {"G305.exe", false};
  // A G313 keeps its plain product name, as outside programs already look for it under that name;
  // "G3130.exe" as product name is taken for one as well.
  if (names("G313") || productName == "G3130.exe") return {productName, false};
  if (names("G315")) return {"G315.exe", false};
  return {productName + ".exe", true};
}

}  // namespace quillwayer
