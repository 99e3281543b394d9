// HelpText (the HELP and ABOUT replies) and the About box.
#pragma once

namespace kvt {

// Builds HelpText unless an earlier start has built it.
void BuildHelpTextOnce();
// Shows the About box, modally, on the calling thread.
void ShowAboutBox();

}  // namespace kvt
