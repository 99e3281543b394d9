// xrs-sim's simulated band: the band file's lines, the passband's strongest signal, and the
// S-meter's lag and jitter on a clock of the test's own, where a run of quick retunes (a scanner's)
// can be followed reading by reading. xrs_sim_test.cpp runs the same through KVTBridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tools/xrs-sim/band.h"

namespace xrs_sim {
namespace {

std::vector<Signal> Band(const std::string& text) {
  std::vector<Signal> signals;
  std::string error;
  EXPECT_TRUE(ParseBand(text, "band.csv", &signals, &error)) << error;
  return signals;
}

struct LineCase {
  const char* name;
  const char* text;
  Signal signal;  // the file's one signal
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class BandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(BandLineTest, ReadsTheSignal) {
  const std::vector<Signal> signals = Band(GetParam().text);
  ASSERT_EQ(signals.size(), 1u);
  const Signal& expected = GetParam().signal;
  EXPECT_EQ(signals[0].frequencyHz, expected.frequencyHz);
  EXPECT_EQ(signals[0].levelDbm, expected.levelDbm);
  EXPECT_EQ(signals[0].bandwidthHz, expected.bandwidthHz);
  EXPECT_EQ(signals[0].onMs, expected.onMs);
  EXPECT_EQ(signals[0].offMs, expected.offMs);
}

INSTANTIATE_TEST_SUITE_P(
    Band, BandLineTest,
    ::testing::Values(
        LineCase{"TwoColumns", "7100000,-73\n", {7100000, -73, 0, 0, 0}},
        LineCase{"Keyed", "7100000,-73,2400,300,700", {7100000, -73, 2400, 300, 700}},
        LineCase{"EmptyOptionalFields", "7100000,-73,,,\n", {7100000, -73, 0, 0, 0}},
        LineCase{
            "KeyedCarrierWithoutBandwidth", "7100000,-73,,300,700\n", {7100000, -73, 0, 300, 700}},
        LineCase{"FullHeaderCommentsBlanks",
                 "\n  # a band\nfrequency_hz,level_dbm,bandwidth_hz,on_ms,off_ms\n\t\n"
                 " 7100000 ,\t-160 , 10000000 , 86400000 , 0 \n",
                 {7100000, -160, 10000000, 86400000, 0}},
        LineCase{"ShortHeaderCrLf",
                 "frequency_hz,level_dbm\r\n4294967295,0\r\n",
                 {4294967295u, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The receiver at 7100000 Hz with a 6000 Hz passband: 7097000 to 7103000 Hz.
const Tuning kTuned = {7100000, 6000, 0};

struct PassbandCase {
  const char* name;
  const char* band;
  Tuning tuning;
  int32_t level;  // the strongest in the passband; kMinSignalDbm - 1 for none
};

void PrintTo(const PassbandCase& c, std::ostream* os) { *os << c.name; }

class PassbandTest : public ::testing::TestWithParam<PassbandCase> {};

TEST_P(PassbandTest, TheStrongestSignalInsideCounts) {
  EXPECT_EQ(StrongestInPassband(Band(GetParam().band), GetParam().tuning, 0), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(
    Band, PassbandTest,
    ::testing::Values(
        PassbandCase{"CarrierAtTheLowerEdge", "7097000,-60\n", kTuned, -60},
        PassbandCase{"CarrierAtTheUpperEdge", "7103000,-60\n", kTuned, -60},
        PassbandCase{"CarrierJustOutside", "7103001,-60\n7096999,-60\n", kTuned, kMinSignalDbm - 1},
        PassbandCase{"TheStrongerOfTwo", "7099000,-70\n7101000,-64\n", kTuned, -64},
        PassbandCase{"AWideSignalAllInside", "7100000,-60,6000\n", kTuned, -60},
        // 3000 of its 6000 Hz inside: half its power, 3 dB down.
        PassbandCase{"HalfAWideSignal", "7103000,-60,6000\n", kTuned, -63},
        // A 100 kHz broadcast signal heard through 6 kHz: 12 dB down.
        PassbandCase{"AWideSignalAroundThePassband", "7100000,-40,100000\n", kTuned, -52},
        PassbandCase{"TheIfShiftMovesThePassband", "7104000,-60\n", {7100000, 6000, 2000}, -60},
        PassbandCase{
            "AndLeavesTheOldCentre", "7097500,-60\n", {7100000, 6000, 2000}, kMinSignalDbm - 1},
        PassbandCase{"ANarrowerBandwidth", "7101500,-60\n", {7100000, 2400, 0}, kMinSignalDbm - 1}),
    [](const ::testing::TestParamInfo<PassbandCase>& info) {
      return std::string(info.param.name);
    });

// Without its jitter, the meter's reading is one of the levels it may show.
int32_t Near(int32_t reading, const std::vector<int32_t>& levels) {
  for (int32_t level : levels) {
    if (std::abs(reading - level) <= kJitterDb) return level;
  }
  return reading;
}

TEST(SMeterTest, AfterARetuneShowsTheOldChannelForTheLag) {
  SMeter meter(Band("7100000,-50\n7200000,-90\n"), 200, kTuned);
  EXPECT_EQ(Near(meter.Read(1000), {-50, -90}), -50);
  meter.Retune(1000, {7200000, 6000, 0});
  EXPECT_EQ(Near(meter.Read(1000), {-50, -90}), -50);
  EXPECT_EQ(Near(meter.Read(1199), {-50, -90}), -50);
  EXPECT_EQ(Near(meter.Read(1200), {-50, -90}), -90);
  EXPECT_EQ(Near(meter.Read(5000), {-50, -90}), -90);
}

// A scanner that retunes every 50 ms with a 200 ms lag reads, each time, the channel it left four
// retunes before: a level it must not count for the channel now tuned.
TEST(SMeterTest, QuickRetunesShowTheChannelTunedALagBefore) {
  const std::vector<int32_t> levels = {-40, -50, -60, -70, -80, -90, -100, -110};
  std::string text;
  for (size_t i = 0; i < levels.size(); ++i) {
    text += std::to_string(7000000 + i * 10000) + "," + std::to_string(levels[i]) + "\n";
  }
  SMeter meter(Band(text), 200, {7000000, 6000, 0});
  for (uint64_t step = 1; step < levels.size(); ++step) {
    meter.Retune(step * 50, {static_cast<uint32_t>(7000000 + step * 10000), 6000, 0});
    const uint64_t heard = step >= 4 ? step - 4 : 0;
    EXPECT_EQ(Near(meter.Read(step * 50), levels), levels[heard]) << "retune " << step;
  }
  // Once the scanner stays, the last channel shows after the lag.
  const uint64_t last = (levels.size() - 1) * 50;
  EXPECT_EQ(Near(meter.Read(last + 199), levels), levels[levels.size() - 2]);
  EXPECT_EQ(Near(meter.Read(last + 200), levels), levels.back());
}

TEST(SMeterTest, AKeyedCarrierShowsTheLagLate) {
  SMeter meter(Band("7100000,-50,0,400,400\n"), 100, kTuned);
  const std::vector<int32_t> levels = {-50, kNoiseFloorDbm};
  EXPECT_EQ(Near(meter.Read(0), levels), -50);
  EXPECT_EQ(Near(meter.Read(450), levels), -50);  // heard at 350, still on
  EXPECT_EQ(Near(meter.Read(550), levels), kNoiseFloorDbm);
  EXPECT_EQ(Near(meter.Read(850), levels), kNoiseFloorDbm);
  EXPECT_EQ(Near(meter.Read(950), levels), -50);  // on again from 800
}

TEST(SMeterTest, ReadsNeverFallBelowTheFloorAndJitterTheSameInEveryRun) {
  SMeter first(Band("7100000,-130\n"), 0, kTuned), second(Band("7100000,-130\n"), 0, kTuned);
  std::set<int32_t> seen;
  for (uint64_t ms = 0; ms < 1000; ++ms) {
    const int32_t reading = first.Read(ms);
    EXPECT_EQ(reading, second.Read(ms));
    seen.insert(reading);
  }
  EXPECT_EQ(seen, (std::set<int32_t>{kNoiseFloorDbm - 1, kNoiseFloorDbm, kNoiseFloorDbm + 1}));
}

}  // namespace
}  // namespace xrs_sim
