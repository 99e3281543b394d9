#include "remote_control/help_text.h"

// The help text and About box are not built yet.
namespace kvt {

void BuildHelpTextOnce() {}
void ShowAboutBox() {}

}  // namespace kvt
