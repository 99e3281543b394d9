/*
 * Carries out the steps a ScanMachine decides on. Run remembers the receiver's tuning, then asks
 * the machine for a step, tunes or reads the receiver accordingly, and feeds the outcome back with
 * Tuned, TuneFailed or Level. Hits the machine reports become station log hits in UTC and go out
 * through the options' callbacks. Leaving the loop closes a hit still open and, unless the
 * receiver was taken over or stays on a hit, restores the first tuning. The status line alone is
 * under a mutex, as other threads read it.
 */
#include "tools/kvt-scan/scanner.h"

#include <chrono>
#include <cstdio>

#include "tools/kvt-scan/scan_job.h"

namespace kvtscan {
namespace {

// How long the scan waits before asking again for a receiver it cannot reach.
constexpr uint32_t kLostPauseMs = 500;

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Scanner::Scanner(ScanReceiver& receiver, std::vector<Channel> channels, int priority,
                 const ScannerOptions& options)
    : receiver_(receiver),
      machine_(std::move(channels), priority, options.machine),
      options_(options) {}

void Scanner::Say(const std::string& text) const {
  if (options_.report) options_.report(text);
}

void Scanner::SetStatus(const std::string& text) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_ = text;
}

std::string Scanner::Status() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return status_;
}

std::string Scanner::ChannelText(size_t index) const {
  // The index is not checked: it must come from the machine or one of its hits.
  const Channel& channel = machine_.channels()[index];
  return HzText(channel.frequencyHz) + (channel.name.empty() ? "" : " \"" + channel.name + "\"");
}

stationlog::Hit Scanner::ToHit(const MachineHit& hit) {
  const Channel& channel = machine_.channels()[hit.channel];
  stationlog::Hit out;
  out.startMs = unixAtZero_ + hit.startMs;
  out.endMs = unixAtZero_ + hit.endMs;
  out.frequencyHz = channel.frequencyHz;
  out.channel = channel.name;
  // A channel without a mode leaves the receiver's as it is, so the hit gets the mode last seen or
  // set.
  out.mode = channel.mode.empty() ? mode_ : channel.mode;
  out.peakDbm = hit.peakDbm;
  out.meanDbm = hit.meanDbm;
  out.list = options_.listName;
  return out;
}

void Scanner::Lost(const std::atomic<bool>& stop) {
  // lost_ keeps the message to one per outage, however many tries fail; found() in Run clears it.
  if (!lost_) {
    Say("KVTBridge cannot be reached, or the receiver is off: the scan waits");
    SetStatus("waiting for the receiver");
  }
  lost_ = true;
  if (!stop) receiver_.Pause(kLostPauseMs);
}

Scanner::End Scanner::Run(const std::atomic<bool>& stop) {
  Tuning before;
  // A stop here returns with nothing to restore, as the receiver has not been tuned yet. If this
  // loop had to wait, lost_ stays set and the first answered step says that the receiver is back.
  while (receiver_.Current(&before) != ScanReceiver::Result::Done) {
    if (stop) return End::Stopped;
    Lost(stop);
  }
  mode_ = before.mode;
  // Sampled once, so a system clock set during the scan cannot stretch or shrink a hit. With UTC
  // at 1000000 and the receiver's clock at 400 the offset is 999600, and a hit starting at 900 is
  // logged at 1000500.
  unixAtZero_ = UnixMs() - receiver_.NowMs();
  End end = End::Stopped;
  uint64_t tunedHz = 0;
  auto found = [&]() {
    if (lost_) Say("the receiver is back: the scan goes on");
    lost_ = false;
  };
  auto ended = [&](const MachineHit& hit) {
    const stationlog::Hit out = ToHit(hit);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", (hit.endMs - hit.startMs) / 1000.0);
    Say("hit ended on " + ChannelText(hit.channel) + ": peak " + std::to_string(hit.peakDbm) +
        " dBm, " + seconds + (hit.lockedOut ? "; locked out" : ""));
    if (options_.hit) options_.hit(out);
    if (hit.lockedOut && options_.lockedOut) options_.lockedOut(hit.channel);
  };
  while (!stop) {
    const ScanMachine::Step step = machine_.Next();
    if (step.kind == ScanMachine::Step::Done) {
      Say("every channel is locked out: the scan ends");
      end = End::NothingLeft;
      break;
    }
    if (step.kind == ScanMachine::Step::Tune) {
      const Channel& channel = machine_.channels()[step.channel];
      const Tuning wanted{channel.frequencyHz, channel.mode, channel.bandwidthHz};
      int64_t ms = 0;
      const ScanReceiver::Result result = receiver_.Tune(wanted, &ms);
      if (result == ScanReceiver::Result::Lost) {
        Lost(stop);
        continue;
      }
      // Moved and Refused are answers too, so they end an outage just as Done does.
      found();
      if (result == ScanReceiver::Result::Moved) {
        Say("the receiver was tuned from elsewhere: the scan ends and leaves it there");
        end = End::TakenOver;
        break;
      }
      if (result == ScanReceiver::Result::Refused) {
        Say("the receiver does not take " + ChannelText(step.channel) +
            ": it is left out of this scan");
        machine_.TuneFailed();
        continue;
      }
      if (!channel.mode.empty()) mode_ = channel.mode;
      // Later readings are checked against this frequency to notice a retune from elsewhere.
      tunedHz = channel.frequencyHz;
      machine_.Tuned(ms);
      // During a hit the status keeps naming the hit, even when the machine tunes another channel.
      if (!machine_.OnHit()) {
        SetStatus("scanning " + ChannelText(step.channel) + " (channel " +
                  std::to_string(step.channel + 1) + " of " +
                  std::to_string(machine_.channels().size()) + ")");
      }
      continue;
    }
    Reading reading;
    const ScanReceiver::Result result = receiver_.Read(step.notBeforeMs, &reading);
    // A stop can cut Read short, so its result is not looked at; it would otherwise pass for a
    // lost receiver.
    if (stop) break;
    if (result != ScanReceiver::Result::Done) {
      Lost(stop);
      continue;
    }
    found();
    // Checked before the level reaches the machine, so a level from a foreign frequency cannot
    // start or prolong a hit.
    if (reading.frequencyHz != tunedHz) {
      Say("the receiver was tuned to " + HzText(reading.frequencyHz) +
          " from elsewhere: the scan ends and leaves it there");
      end = End::TakenOver;
      break;
    }
    if (!reading.mode.empty()) mode_ = reading.mode;
    bool started = false, over = false;
    MachineHit hit;
    machine_.Level(reading.ms, reading.dbm, &started, &over, &hit);
    if (started) {
      Say("hit on " + ChannelText(hit.channel) + ": " + std::to_string(hit.peakDbm) + " dBm");
      SetStatus("hit on " + ChannelText(hit.channel));
    }
    if (over) ended(hit);
  }
  // Closes a hit still open at this moment, so it is logged whichever way the loop ended.
  MachineHit last;
  const bool onHit = machine_.Stop(receiver_.NowMs(), &last);
  if (onHit) ended(last);
  // Returns before the restore below, which would undo the tuning somebody else just made.
  if (end == End::TakenOver) {
    SetStatus("ended: the receiver was tuned from elsewhere");
    return end;
  }
  if (onHit && options_.stay) {
    Say("the receiver stays on " + ChannelText(last.channel));
  } else {
    int64_t ignored = 0;
    if (receiver_.Tune(before, &ignored) == ScanReceiver::Result::Done) {
      Say("the receiver is back on " + HzText(before.frequencyHz));
    } else {
      Say("the receiver could not be put back on " + HzText(before.frequencyHz));
    }
  }
  SetStatus("ended");
  return end;
}

}  // namespace kvtscan
