// HelpText (the HELP and ABOUT replies) and the About box, built from one set of paragraphs. Every
// line break inside them is the pair LF CR.
#pragma once

#include <string>

#include "kvtbridge/protocol.h"

namespace kvtbridge {

// Builds HelpText unless an earlier start has built it.
void BuildHelpTextOnce();
// The about paragraphs followed by the command list; empty until the first start. Only read once
// built, so sessions use it without a lock.
const std::string& HelpText();
// The about paragraphs alone, as the About box shows them.
std::string AboutText();
// Shows the About box, modally, on the calling thread: the about paragraphs and, where a
// KVTBridge.ini was found, the settings in force (or why the file was refused).
void ShowAboutBox();

}  // namespace kvtbridge
