// Kenwood's CAT protocol as the TS-2000 and TS-480 speak it, and Hamlib's Kenwood back ends,
// OmniRig and contest and logging programs expect it: commands of two upper-case letters and their
// parameters, each ended by ';', answered (reads) with the command's letters, its fixed-width
// parameters and ';', or not at all (sets); "?;" for a command that is unknown, malformed or cannot
// be carried out. Each command is served by KVTBridge GET and SET commands; docs/kvt-cat.md lists
// them with their exact answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvt-client/receiver_feed.h"

namespace kvtcat {

// What the commands ask of the receiver, and what a set came to (tools/kvt-client).
using Receiver = kvtclient::Receiver;
using SetOutcome = kvtclient::SetOutcome;

// The answer to ID: the TS-2000's, the radio that OmniRig, loggers and Hamlib (model 2014) all
// offer; Hamlib's TS-480 back end (model 2028) takes it as well.
constexpr char kIdAnswer[] = "ID019;";

// The receiving range kvt-cat accepts for FA and FB, in Hz: KVTBridge reports none, so it covers
// the receivers the plug-in serves (9 kHz to 3.5 GHz); the receiver refuses what lies outside its
// own range, and the set is then answered "?;".
constexpr uint32_t kMinFrequencyHz = 9000;
constexpr uint32_t kMaxFrequencyHz = 3500000000u;

// A set goes unanswered, as on the radio, once the receiver reports the new value (or what it made
// of it), so that a read right after it returns the new value, or once another client's newer set
// of the setting replaced it; one the receiver does not carry out (kvtclient::kSetWaitMs), or a
// frequency beyond a known edge of its range (at once), is answered "?;".

// The longest command kept, its ';' not counted; the longest real one (FA with eleven digits) has
// thirteen. Longer input is dropped up to its ';', which is answered "?;".
constexpr size_t kMaxCommandBytes = 64;

// One CAT client's conversation: its partial command, its auto-information setting and what it was
// last told. Owned by the thread that serves the client.
class CatSession {
 public:
  // With `readOnly`, every command that would change the receiver is answered "?;" and nothing
  // reaches it; reads are served as usual.
  CatSession(Receiver& receiver, bool readOnly);

  // Serves the bytes a client sent: the answers to every command they complete, in order. A
  // command KVTBridge could not be asked about gets no answer, as from a radio switched off.
  std::string Feed(const char* data, size_t size);
  // True while the client has auto-information on (AI1, AI2 or AI3).
  bool AutoInformationOn() const { return autoInformation_ != '0'; }
  // With auto-information on, what changed at the receiver since it was last reported (or since
  // auto-information was switched on), as the radio reports it: "FA...;" for the frequency,
  // "MD.;" for the mode, "AG0...;" for the volume and "FW....;" for the filter width. Empty
  // otherwise, and when KVTBridge could not be asked. The server calls it whenever the receiver
  // feed changes.
  std::string AutoInformation();

 private:
  std::string Serve(const std::string& command);
  std::string SetFrequency(const std::string& digits);
  std::string SetMode(char digit);
  std::string SetVolume(const std::string& digits);
  std::string SetBandwidth(const std::string& digits);
  std::string SetAutoInformation(char setting);
  // The answers auto-information reports, in its order; false when KVTBridge could not be asked.
  bool ReportedValues(std::vector<std::string>* answers);

  Receiver& receiver_;
  const bool readOnly_;
  std::string pending_;      // the command so far, without its ';'
  bool discarding_ = false;  // inside a command that was too long, until its ';'
  char autoInformation_ = '0';
  std::vector<std::string> reported_;  // what auto-information last reported, or found on AI1-3
};

}  // namespace kvtcat
