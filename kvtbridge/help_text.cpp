/*
 * Joins fixed paragraphs into two texts: a help text cached for the life of the library, and an
 * About text assembled afresh on each call. BuildHelpTextOnce has to run before HelpText has
 * anything to give. The settings are added only on the way to the message box, so they never enter
 * the cached text.
 */
#include "kvtbridge/help_text.h"

#include "kvtbridge/settings.h"
#include "platform/message_box.h"

namespace kvtbridge {
namespace {

// The pieces are joined with nothing between them, so each brings its own line breaks. A comma
// ends a paragraph; literals without one merge.
constexpr const char* kAboutParagraphs[] = {
    "KVT Bridge for Tessaly\n\r"
    "Copyright (c) 2013-2014 the KVT Bridge developers\n\r",

    kBuildLine,

    "\n\r\n\rXRS is a trademark of WiNRADiO."
    "\n\rThe XRS programming interface is the property of WiNRADiO and is used here under "
    "its terms."
    "\n\r\n\rOur thanks go to the staff of WiNRADiO for their help with the XRS interface, and to "
    "the author of the socket classes this plug-in grew from.",

    "\n\r\n\rThis plug-in allows the Korvath to connect to and control the WiNRADiO, thus acting "
    "as a bridge between KVT, Tessaly, and the WiNRADiO.",

    "\n\r\n\rTCP port 21685 must be open in any software firewalls for this plug-in to function."
    "  You use this plug-in at your own risk: it comes without warranty of any kind.",
};

// The first row opens with a blank line because the last about paragraph ends without a break.
constexpr const char* kCommandList[] = {
    "\n\r\n\rThe following commands are supported by this plugin:\n\r\n\r",
    "HELP\n\r",
    "QUIT\n\r",
    "----------------------------------------------------------------\n\r",
    "GET ACTIVE CONNECTIONS\n\r",
    "GET AGC\n\r",
    "GET ATTEN\n\r",
    "GET BANDWIDTH\n\r",
    "GET FREQ\n\r",
    "GET FREQUENCY\n\r",
    "GET IF SHIFT\n\r",
    "GET IF SHIFT MAXIMUM\n\r",
    "GET MODE\n\r",
    "GET MUTE\n\r",
    "GET POWER\n\r",
    "GET RECEIVER\n\r",
    "GET SERIAL NUMBER\n\r",
    "GET SMETER\n\r",
    "GET VERSION\n\r",
    "GET VOLUME\n\r",
    "GET VOLUME MAXIMUM\n\r",
    "----------------------------------------------------------------\n\r",
    "SET BANDWIDTH [Hz]\n\r",
    "SET FREQ [Hz]\n\r",
    "SET FREQUENCY [Hz]\n\r",
    "SET IF SHIFT [Hz]\n\r",
    "SET MODE [AM,AMS,CW,DSB,FMN,FMW,ISB,LSB,USB,FMM,DSB,DRM,ISB\n\r",
    "         FM3,FM6,AMN,FSK,SAM,DAB,PM,AMSU,AMSL,APCO,UDM]\n\r",
    "SET MUTE [0,1]\n\r",
    "SET VOLUME [0-maximum_volume_level]\n\r",
};

std::string g_helpText;  // written once, by the first start, before any listener runs

}  // namespace

std::string AboutText() {
  std::string text;
  for (const char* paragraph : kAboutParagraphs) text += paragraph;
  return text;
}

// The finished text is never empty, so emptiness serves as the "not built" mark. Later starts
// leave the string untouched while sessions may be reading it.
void BuildHelpTextOnce() {
  if (!g_helpText.empty()) return;
  std::string text = AboutText();
  for (const char* row : kCommandList) text += row;
  // Assigned only when complete: if an append throws, the next start builds again.
  g_helpText = text;
}

const std::string& HelpText() { return g_helpText; }

// Empty without a file. A problem is set mid-sentence: "bad port" would read "not used, bad port.
// KVTBridge does not listen...", matching the listener, which returns before binding.
static std::string SettingsParagraph(const Settings& settings) {
  if (!settings.fromFile) return std::string();
  std::string text = "\n\r\n\rKVTBridge.ini: ";
  if (!settings.problem.empty()) {
    return text + "not used, " + settings.problem +
           ". KVTBridge does not listen: nobody may connect until the file is mended and the "
           "receiver application started again.";
  }
  return text + "in force: " + settings.Summary();
}

// The settings are shown to the operator only, not to clients through HELP and ABOUT.
void ShowAboutBox() {
  // The joined temporary lives until the call returns, which keeps the pointer valid while the box
  // is open.
  platform::ShowInformationBox(kAboutCaption,
                               (AboutText() + SettingsParagraph(CurrentSettings())).c_str());
}

}  // namespace kvtbridge
