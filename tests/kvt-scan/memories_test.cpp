// Memories: lists as CHIRP, gqrx, SDR# and SDR++ write them (tests/kvt-scan/data, README.md there
// names each file's source), the round trips through the two formats written, and hostile files.
#include "tools/kvt-scan/memories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_directory.h"
#include "xrs/mode_names.h"

namespace kvtscan {

// How gtest shows a channel (found by its namespace).
void PrintTo(const Channel& c, std::ostream* os) {
  *os << c.frequencyHz << " Hz, mode \"" << c.mode << "\", " << c.bandwidthHz << " Hz wide, \""
      << c.name << "\" in \"" << c.group << "\"" << (c.lockout ? ", locked out" : "")
      << (c.priority ? ", priority" : "");
}

namespace {

// The data files, copied beside the test program at its build.
std::string DataFile(const std::string& name) {
  // Nothing is put between the two parts, so ExecutableDirectory() has to end in a separator.
  return platform::ExecutableDirectory() + "kvt-scan-data/" + name;
}

// Builds the channel a test expects. Lockout and priority stay as Channel sets them by default, so
// comparing against the result also checks both flags; Skipped sets them where a test needs other
// values. A bandwidth of 0 and an empty mode or group stand for what a format does not hold or the
// file does not give.
Channel Make(uint64_t hz, const char* mode, uint32_t bandwidth, const char* name,
             const char* group = "") {
  Channel channel;
  channel.frequencyHz = hz;
  channel.mode = mode;
  channel.bandwidthHz = bandwidth;
  channel.name = name;
  channel.group = group;
  return channel;
}

// ---- The four formats, from files as their programs write them ----------------------------------

struct FileCase {
  // A name within the data folder. It is also what the list's name is checked against and what the
  // test's own name is made from.
  const char* file;
  ListFormat format;
  // The length of the whole list, so that a dropped or doubled entry shows even where `some` does
  // not look.
  size_t count;
  std::vector<std::pair<size_t, Channel>> some;  // channels at these places in the list
};

// gtest prints the parameter beside a failing test; the file name alone identifies the case, where
// the expected channels would bury it.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.file; }

class RealFileTest : public ::testing::TestWithParam<FileCase> {};

// Reads one data file from disk, lets the reader work out the format by itself, then checks the
// format, the length, the list's name and the sampled channels in turn. A read that fails ends the
// test at once, since the values after it would mean nothing.
TEST_P(RealFileTest, IsRecognisedAndReadWhole) {
  MemoryList list;
  ListFormat format;
  std::string error;
  ASSERT_TRUE(ReadListFile(DataFile(GetParam().file), &list, &format, &error)) << error;
  EXPECT_EQ(format, GetParam().format) << FormatName(format);
  EXPECT_EQ(list.channels.size(), GetParam().count);
  // The list is named after its file without the extension, so putting the extension back has to
  // give the file name: "gqrx-bookmarks" + ".csv".
  EXPECT_EQ(list.name + std::filesystem::path(GetParam().file).extension().string(),
            GetParam().file);
  for (const auto& expected : GetParam().some) {
    // Stops the test before a short list is indexed past its end.
    ASSERT_LT(expected.first, list.channels.size());
    EXPECT_EQ(list.channels[expected.first], expected.second) << "channel " << expected.first;
  }
}

// Takes the channel by value and hands back the changed copy, so it can wrap a Make(...) inside an
// initialiser list.
Channel Skipped(Channel channel, bool lockout, bool priority) {
  channel.lockout = lockout;
  channel.priority = priority;
  return channel;
}

// The number before each channel is its place in the list read, counted from 0, so these cases fix
// the order as well as the values. For CHIRP the frequencies are given in the file in MHz and
// expected here in Hz: 162.4 becomes 162400000. Adding an entry to a data file means changing its
// count, and the places after it.
INSTANTIATE_TEST_SUITE_P(
    Memories, RealFileTest,
    ::testing::Values(
        // CHIRP's older 17 columns, frequencies without trailing zeros.
        FileCase{
            "chirp-noaa-weather-alert.csv",
            ListFormat::kChirpCsv,
            7,
            {{0, Make(162400000, "FMN", 0, "NOAA1")}, {6, Make(162550000, "FMN", 0, "NOAA7")}}},
        FileCase{"chirp-us-calling-frequencies.csv",
                 ListFormat::kChirpCsv,
                 4,
                 {{0, Make(52525000, "FMN", 0, "6m Call")},
                  {3, Make(446000000, "FMN", 0, "70cm Call")}}},
        // Its current 21 columns, with quoted comments that hold commas and tabs.
        FileCase{"chirp-us-aviation-frequencies.csv",
                 ListFormat::kChirpCsv,
                 12,
                 {{0, Make(121500000, "FMN", 0, "VHF Guard")},
                  {4, Make(122700000, "AM", 0, "UNICOM 122.7")},
                  {9, Make(122900000, "AM", 0, "MULTICOM 122.9")},
                  {11, Make(122950000, "AM", 0, "UNICOM 122.95 (ATC)")}}},
        FileCase{"gqrx-bookmarks.csv",
                 ListFormat::kGqrxBookmarks,
                 13,
                 {{0, Make(3525000, "CW", 500, "CW 80m")},
                  {2, Make(9650000, "AMS", 9000, "Shortwave broadcast")},
                  {5, Make(66110000, "FMW", 160000, "OIRT broadcast")},
                  {8, Make(100000000, "", 96000, "IQ capture")},
                  {9, Make(118100000, "AM", 10000, "Tower", "Air")},
                  {10, Make(121500000, "AM", 10000, "Guard", "Air")},
                  {11, Make(145500000, "FMN", 10000, "2m calling")},
                  {12, Make(162550000, "FMN", 10000, "NOAA 7", "Weather")}}},
        FileCase{"sdrsharp-frequencies.xml",
                 ListFormat::kSdrSharpXml,
                 9,
                 {{0, Make(118100000, "AM", 10000, "Tower", "Airport")},
                  {1, Make(127650000, "AM", 10000, "ATIS & weather", "Airport")},
                  {2, Make(99500000, "FMW", 250000, "Radio Metro", "Broadcast")},
                  {7, Make(27125000, "DSB", 6000, "DSB test", "Misc")},
                  {8, Make(433920000, "", 250000, "Wideband capture", "Misc")}}},
        // Its lists by name, each list's bookmarks by name.
        FileCase{"sdrpp-frequency_manager_config.json",
                 ListFormat::kSdrPlusPlusJson,
                 8,
                 {{0, Make(118100000, "AM", 10000, "Tower", "Airband")},
                  {1, Make(145500000, "FMN", 12500, "2m calling", "General")},
                  {2, Make(3760000, "LSB", 3000, "80m net", "General")},
                  {7, Make(433920000, "", 0, "New Bookmark", "General")}}},
        FileCase{"sdrpp-export.json",
                 ListFormat::kSdrPlusPlusJson,
                 2,
                 {{1, Make(118100000, "AM", 10000, "Tower")}}}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      std::string name;
      // gtest takes letters, digits and underscores in a test's name, so every other character is
      // replaced: "gqrx-bookmarks.csv" becomes gqrx_bookmarks_csv. Two files whose names differ in
      // punctuation alone would collide, and gtest refuses duplicate names.
      for (char c : std::string(info.param.file)) name += std::isalnum(c) ? c : '_';
      return name;
    });

// ---- Round trips
// ----------------------------------------------------------------------------------

std::vector<Channel> Read(const std::string& text, ListFormat expected) {
  std::vector<Channel> channels;
  ListFormat format;
  std::string error;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one. The caller therefore goes on after a failure, which is why the
  // tests below check the size before they index the result.
  EXPECT_TRUE(ReadList(text, "written", &channels, &format, &error)) << error << "\n" << text;
  // No format is passed to ReadList, and "written" is just the source's name for errors, so this
  // shows that the written text is recognised for what it is.
  EXPECT_EQ(format, expected);
  return channels;
}

// The parameter is a data file's name; the formats to write are looped over inside the test.
class RoundTripTest : public ::testing::TestWithParam<const char*> {};

// A list read from a file, written in a format and read again: the same list when the format is
// its own; in the other format what that format holds (frequencies, names and the order) comes
// back, and one more trip through it changes nothing.
TEST_P(RoundTripTest, WrittenAndReadAgainComesBackTheSame) {
  MemoryList list;
  ListFormat original;
  std::string error;
  ASSERT_TRUE(ReadListFile(DataFile(GetParam()), &list, &original, &error)) << error;
  // These are the two formats WriteList is tried with. A list from SDR# or SDR++ has neither as
  // its own, so both passes take the looser comparison below; a CHIRP or gqrx list takes the
  // strict one for its own format and the looser one for the other.
  for (ListFormat format : {ListFormat::kChirpCsv, ListFormat::kGqrxBookmarks}) {
    SCOPED_TRACE(FormatName(format));
    const std::vector<Channel> once = Read(WriteList(list.channels, format), format);
    if (format == original) {
      // Compares whole channels, so group, bandwidth, mode and both flags must survive too.
      EXPECT_EQ(once, list.channels);
      continue;
    }
    ASSERT_EQ(once.size(), list.channels.size());
    for (size_t i = 0; i < once.size(); ++i) {
      EXPECT_EQ(once[i].frequencyHz, list.channels[i].frequencyHz);
      EXPECT_EQ(once[i].name, list.channels[i].name);
    }
    // The first trip may drop or change what the format cannot hold. Whatever is left must then be
    // stable, or a list would go on changing each time it is saved and opened.
    EXPECT_EQ(Read(WriteList(once, format), format), once);
  }
}

// One file at least from each of the four formats, so that lists which can be read but not written
// back in their own format are converted as well.
INSTANTIATE_TEST_SUITE_P(Memories, RoundTripTest,
                         ::testing::Values("chirp-noaa-weather-alert.csv",
                                           "chirp-us-aviation-frequencies.csv",
                                           "gqrx-bookmarks.csv", "sdrsharp-frequencies.xml",
                                           "sdrpp-frequency_manager_config.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (char c : std::string(info.param)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// What the written formats hold survives them, however awkward: names with the formats' own
// separators and quotes, lockout and priority in CHIRP, groups and bandwidths in gqrx.
TEST(MemoriesRoundTrip, AwkwardNamesAndEveryFlagSurviveWhatHoldsThem) {
  // Each channel tries several things at once: commas, quotes and semicolons in names, a semicolon
  // in a group, one flag each for the first two. The last frequency, 10000000000 Hz, does not fit
  // in 32 bits (4294967295 at most), and the ull suffix keeps the product itself in 64 bits.
  std::vector<Channel> channels = {
      Skipped(Make(7100000, "LSB", 2700, "Net, \"evening\"", "HF; nets"), true, false),
      Skipped(Make(145500000, "FMN", 12500, "Calling; 2m", "VHF"), false, true),
      Make(1000000000ull * 10, "", 0, "10 GHz, \"quoted\"")};
  const std::vector<Channel> chirp =
      Read(WriteList(channels, ListFormat::kChirpCsv), ListFormat::kChirpCsv);
  ASSERT_EQ(chirp.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Starts from the original and clears what CHIRP drops, so lockout, priority, the mode and the
    // exact name are still compared.
    Channel expected = channels[i];
    expected.group.clear();  // CHIRP has no group and no bandwidth
    expected.bandwidthHz = 0;
    EXPECT_EQ(chirp[i], expected);
  }
  const std::vector<Channel> gqrx =
      Read(WriteList(channels, ListFormat::kGqrxBookmarks), ListFormat::kGqrxBookmarks);
  ASSERT_EQ(gqrx.size(), 3u);
  // A semicolon separates gqrx's fields and cannot be kept in one. In the group it comes back as a
  // space, which beside the space already there makes two: "HF; nets" is read as "HF  nets". The
  // lockout is gone, as Make leaves it unset.
  EXPECT_EQ(gqrx[0], Make(7100000, "LSB", 2700, "Net, \"evening\"", "HF  nets"));
  // In a name the semicolon turns into a comma instead, and the priority flag is dropped.
  EXPECT_EQ(gqrx[1], Make(145500000, "FMN", 12500, "Calling, 2m", "VHF"));
  EXPECT_EQ(gqrx[2], Make(10000000000ull, "", 0, "10 GHz, \"quoted\""));
}

// Every mode of the receiver is written as a name the format reads back, as itself wherever the
// format has it.
TEST(MemoriesModes, EveryModeIsWrittenAsANameTheFormatReadsBack) {
  // The empty mode comes first because a channel may have none, and it too has to be written as
  // something the format reads.
  std::vector<std::string> modes = {""};
  for (int i = 0; i < xrs::kModeCount; ++i) modes.push_back(xrs::ModeName(i));
  for (ListFormat format : {ListFormat::kChirpCsv, ListFormat::kGqrxBookmarks}) {
    for (const std::string& mode : modes) {
      SCOPED_TRACE(std::string(FormatName(format)) + ", mode " + mode);
      const std::vector<Channel> back =
          Read(WriteList({Make(7100000, mode.c_str(), 0, "x")}, format), format);
      // back[0] is used below, so a channel lost on the way must end the test here.
      ASSERT_EQ(back.size(), 1u);
      bool readAsItself = false;
      for (const ModeRow& row : ModeTable(format)) {
        // True if the format has a row it reads (kBoth or kRead) that leads to this mode. A
        // kWritten row does not count: it gives the mode a name to be written under, but reading
        // that name may lead to another mode.
        readAsItself = readAsItself || (row.way != ModeRow::kWritten && row.ours == mode);
      }
      if (readAsItself) {
        EXPECT_EQ(back[0].mode, mode);
      }
      // Holds for the modes without a row of their own too: what comes back may differ, but it
      // must be empty or a mode the receiver knows, never a foreign name passed through.
      EXPECT_TRUE(back[0].mode.empty() || xrs::ModeIndex(back[0].mode) >= 0) << back[0].mode;
    }
  }
  // And every table names only the receiver's modes.
  for (ListFormat format : {ListFormat::kChirpCsv, ListFormat::kGqrxBookmarks,
                            ListFormat::kSdrSharpXml, ListFormat::kSdrPlusPlusJson}) {
    for (const ModeRow& row : ModeTable(format)) {
      // An empty `ours` is allowed, for a foreign mode that has no counterpart in the receiver.
      EXPECT_TRUE(std::string(row.ours).empty() || xrs::ModeIndex(row.ours) >= 0) << row.ours;
    }
  }
}

// The guide's table of each format's modes is the one in the code, row for row.
TEST(MemoriesModes, TheGuideShowsEachFormatsTable) {
  std::ifstream in(DataFile("kvt-scan.md"), std::ios::binary);
  std::stringstream guide;
  guide << in.rdbuf();
  const std::string text = guide.str();
  // A file that could not be opened also ends up as empty text, so this catches a missing guide
  // before the searches below fail less clearly.
  ASSERT_FALSE(text.empty()) << "the guide is copied beside the test program at its build";
  // The start of each section's heading as the guide spells it, bold marks included. Rewording a
  // heading there means changing it here.
  const std::pair<ListFormat, const char*> sections[] = {
      {ListFormat::kChirpCsv, "**CHIRP ("},
      {ListFormat::kGqrxBookmarks, "**gqrx ("},
      {ListFormat::kSdrSharpXml, "**SDR# ("},
      {ListFormat::kSdrPlusPlusJson, "**SDR++ ("}};
  for (const auto& section : sections) {
    SCOPED_TRACE(section.second);
    const size_t heading = text.find(section.second);
    ASSERT_NE(heading, std::string::npos);
    // The line of dashes under the table's header. Searching from the heading on finds this
    // section's table and not an earlier one.
    size_t at = text.find("|---", heading);
    ASSERT_NE(at, std::string::npos);
    // Moves to the start of the first row under the dashes; the loop then runs until a line does
    // not begin with a bar.
    at = text.find('\n', at) + 1;
    std::vector<std::string> shown, coded;
    // "| `theirs` | `ours` | way |", SDR++'s numbers followed by their names in brackets.
    while (at < text.size() && text[at] == '|') {
      const size_t end = text.find('\n', at);
      std::stringstream row(text.substr(at, end - at));
      std::string empty, theirs, ours, way;
      // A row begins with a bar, so the first piece cut is the empty text before it and has to be
      // thrown away.
      std::getline(row, empty, '|');
      std::getline(row, theirs, '|');
      std::getline(row, ours, '|');
      std::getline(row, way, '|');
      // The cell starts with a space and a backtick, so its text begins at 2 and runs to the next
      // backtick. For " `ABC` " that backtick is at 5, which gives a length of 3.
      theirs = theirs.substr(2, theirs.find('`', 2) - 2);
      // Cuts at the first space, so "0 (name)" leaves "0", the form the code's table has. Without
      // a space the text stays whole.
      if (section.first == ListFormat::kSdrPlusPlusJson)
        theirs = theirs.substr(0, theirs.find(' '));
      // A cell without backticks says in words that there is no mode, and is compared as the empty
      // name the table holds.
      ours = ours.find('`') == std::string::npos ? std::string()
                                                 : ours.substr(2, ours.find('`', 2) - 2);
      // One space is taken off each end of the last cell, so " read " becomes "read". The joined
      // text makes a failure readable as a whole row.
      shown.push_back(theirs + " = " + ours + " (" + way.substr(1, way.size() - 2) + ")");
      at = end + 1;
    }
    for (const ModeRow& row : ModeTable(section.first)) {
      const char* way = row.way == ModeRow::kBoth   ? "read and written"
                        : row.way == ModeRow::kRead ? "read"
                                                    : "written";
      coded.push_back(std::string(row.theirs) + " = " + row.ours + " (" + way + ")");
    }
    // Compares order as well as content, so a row moved, added or renamed on one side has to be
    // changed on the other.
    EXPECT_EQ(shown, coded);
  }
}

// A list at the limits reads whole: as many channels as a file may hold, the longest names; and
// past a record over several lines (a comment CHIRP quotes) errors still name their lines.
TEST(MemoriesLimits, AListAtTheLimitsIsRead) {
  std::string text = "Location,Name,Frequency\r\n";
  for (size_t i = 0; i < kMaxChannels; ++i) {
    // Adding 100000 keeps the fraction at six digits without padding, and every frequency differs.
    // The last channel, i = 49999, gets 100 + 49 and 100000 + 999, so "149.100999", the 149100999
    // Hz checked below.
    text += std::to_string(i) + "," + std::string(i == 0 ? kMaxTextBytes : 4, 'n') + "," +
            std::to_string(100 + i / 1000) + "." + std::to_string(100000 + i % 1000) + "\r\n";
  }
  const std::vector<Channel> channels = Read(text, ListFormat::kChirpCsv);
  ASSERT_EQ(channels.size(), kMaxChannels);
  EXPECT_EQ(channels.back().frequencyHz, 149100999u);

  std::vector<Channel> none;
  ListFormat format;
  std::string error;
  EXPECT_FALSE(ReadList("Location,Name,Frequency,Comment\n1,a,7.1,\"two\nlines\"\n2,b,x,\n", "list",
                        &none, &format, &error));
  EXPECT_EQ(error, "list line 4: Frequency \"x\" is not a frequency in MHz up to 100000");
}

// ---- Hostile and broken files -------------------------------------------------------------------

const char kChirpHeader[] = "Location,Name,Frequency,Duplex,Offset,Mode,Skip\n";
const char kGqrxHead[] = "# Tag name          ;  color\nUntagged            ; #c0c0c0\n\n";

std::string SdrSharp(const std::string& entries) {
  return "<?xml version=\"1.0\"?>\n<ArrayOfMemoryEntry>\n" + entries + "</ArrayOfMemoryEntry>\n";
}
std::string SdrSharpEntry(const std::string& frequency, const std::string& detector = "AM") {
  return "  <MemoryEntry>\n    <Name>x</Name>\n    <Frequency>" + frequency +
         "</Frequency>\n    <DetectorType>" + detector + "</DetectorType>\n  </MemoryEntry>\n";
}

std::string ManyGqrx(size_t count) {
  std::string text = kGqrxHead;
  for (size_t i = 0; i < count; ++i) {
    text += std::to_string(1000000 + i) + "; n; AM; 10000; Untagged\n";
  }
  return text;
}

// Every opening is matched by its closing, so the text is refused for its depth and not for being
// cut off.
std::string Nested(int depth, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct Hostile {
  const char* name;
  // A std::string and not a char pointer, because some cases hold NUL bytes and a pointer would
  // end at the first.
  std::string text;
  std::string error;  // after the source's name
};

// Prints the name alone: a case's text may be megabytes long or hold control characters.
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class HostileTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTest, IsRefusedWholeNamingWhatIsWrong) {
  // Starts with a channel in the list, so the check at the end shows that a refused read empties
  // it and does not just leave it untouched.
  std::vector<Channel> channels = {Make(1, "", 0, "left over")};
  ListFormat format;
  std::string error;
  EXPECT_FALSE(ReadList(GetParam().text, "list", &channels, &format, &error));
  // Compares the beginning of the message: 4 is the length of "list", the source name passed in,
  // and the case's text must follow directly. The message may go on after that, so a case can stop
  // before a long list of allowed values.
  EXPECT_EQ(error.compare(0, 4 + GetParam().error.size(), "list" + GetParam().error), 0) << error;
  EXPECT_TRUE(channels.empty());
}

const std::string kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
    " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n]>\n"
    "<ArrayOfMemoryEntry><MemoryEntry><Name>&lol2;</Name><Frequency>7100000</Frequency>"
    "</MemoryEntry></ArrayOfMemoryEntry>\n";

// Texts with a NUL byte are built with their length, 6 and 17, which must be counted again if they
// change. Huge passes the 16777216 byte limit with 17 MiB, and 1e400 is beyond what a double can
// hold. Errors found in a bookmark or entry name it as well as, or instead of, a line, so someone
// with a long list can find it. Each case's name becomes its test's name, and so has letters and
// digits alone.
INSTANTIATE_TEST_SUITE_P(
    Memories, HostileTest,
    ::testing::Values(
        Hostile{"Huge", kGqrxHead + std::string(17 * 1024 * 1024, '#'),
                ": larger than 16777216 bytes"},
        Hostile{"TooManyChannels", ManyGqrx(50001), " line 50004: more than 50000 channels"},
        Hostile{"Empty", " \r\n\n", ": is empty"},
        Hostile{"NoKnownFormat", "frequency,name\n7100000,x\n", ": is none of the lists"},
        Hostile{"Utf16", std::string("\xFF\xFE<\0?\0", 6), ": is UTF-16; save it as UTF-8"},
        Hostile{"Latin1Name", std::string(kChirpHeader) + "1,Caf\xE9,7.1,,0,AM,\n",
                " line 2: is not UTF-8"},
        Hostile{"OverlongUtf8", std::string(kGqrxHead) + "7100000; \xC0\xAF; AM; 1; x\n",
                " line 4: is not UTF-8"},
        Hostile{"NulByte", std::string(kChirpHeader) + std::string("1,a\0b,7.1,,0,AM,\n", 17),
                " line 2: holds a NUL byte"},
        Hostile{"ChirpNoFrequency", "Location,Name,Frequency\n1,x,\n",
                " line 2: Frequency \"\" is not a frequency in MHz"},
        Hostile{"ChirpFrequencyWord",
                std::string(kChirpHeader) + "1,a,7.1,,0,AM,\n2,b,many,,0,AM,\n",
                " line 3: Frequency \"many\" is not"},
        Hostile{"ChirpTooHigh", std::string(kChirpHeader) + "1,a,100000.000001,,0,AM,\n",
                " line 2: Frequency \"100000.000001\" is not"},
        Hostile{"ChirpUnknownMode", std::string(kChirpHeader) + "1,a,7.1,,0,XYZ,\n",
                " line 2: Mode \"XYZ\" is none of CHIRP's (FM, NFM"},
        Hostile{"ChirpBadSkip", std::string(kChirpHeader) + "1,a,7.1,,0,AM,X\n",
                " line 2: Skip \"X\" is none of"},
        Hostile{"ChirpMoreFieldsThanHeader", std::string(kChirpHeader) + "1,a,7.1,,0,AM,,extra\n",
                " line 2: has 8 fields, the header 7"},
        Hostile{"ChirpOpenQuote", std::string(kChirpHeader) + "1,\"a,7.1,,0,AM,\n2,b,7.2,,0,AM,\n",
                " line 2: has a quoted field that is never closed"},
        Hostile{"ChirpLongLine",
                std::string(kChirpHeader) + "1," + std::string(5000, 'a') + ",7.1\n",
                " line 2: longer than 4096 bytes"},
        Hostile{"ChirpNameTooLong",
                std::string(kChirpHeader) + "1," + std::string(300, 'a') + ",7.1\n",
                " line 2: Name is longer than 256 bytes"},
        Hostile{"ChirpControlCharacter", std::string(kChirpHeader) + "1,\"a\x1b[2J\",7.1\n",
                " line 2: Name \"a?[2J\" holds a control character"},
        Hostile{"GqrxFourFields", std::string(kGqrxHead) + "7100000; a; AM; 1\n",
                " line 4: a bookmark has 5 fields"},
        Hostile{"GqrxBadModulation", std::string(kGqrxHead) + "7100000; a; Wide FM; 1; x\n",
                " line 4: modulation \"Wide FM\" is none of gqrx's"},
        Hostile{"GqrxNegativeFrequency", std::string(kGqrxHead) + "-7100000; a; AM; 1; x\n",
                " line 4: frequency \"-7100000\" is not"},
        Hostile{"GqrxBookmarkAmongTags", "# Tag name ; color\n7100000; a; AM; 1; x\n",
                " line 2: a tag line has 2 fields"},
        Hostile{"XmlEntityBomb", kBillionLaughs, " line 2: has a DOCTYPE"},
        Hostile{"XmlDoctypeInLowerCase", "<!doctype x><ArrayOfMemoryEntry/>",
                " line 1: has a DOCTYPE"},
        Hostile{"XmlNotWellFormed", SdrSharp(SdrSharpEntry("7100000") + "  <MemoryEntry>\n"),
                " line 8: not well-formed XML"},
        Hostile{"XmlOtherRoot", "<?xml version=\"1.0\"?>\n<bookmarks/>\n",
                ": its root element is not ArrayOfMemoryEntry"},
        Hostile{"XmlTooDeep", Nested(100, "<a>", "</a>"), ": nests deeper than 16 elements"},
        Hostile{"XmlBadFrequency", SdrSharp(SdrSharpEntry("7100000") + SdrSharpEntry("7.1 MHz")),
                " line 8: <MemoryEntry> 2: Frequency \"7.1 MHz\" is not"},
        Hostile{"XmlUnknownDetector", SdrSharp(SdrSharpEntry("7100000", "FreeDV")),
                " line 3: <MemoryEntry> 1: DetectorType \"FreeDV\" is none of SDR#'s"},
        Hostile{"XmlOtherEntry", SdrSharp("  <Bookmark/>\n"),
                " line 3: <Bookmark> 1: is not a MemoryEntry"},
        Hostile{"JsonSyntax", "{\n\"lists\": {\n,}\n}\n", " line 3: not JSON"},
        Hostile{"JsonNeitherShape", "{\"frequencies\": []}", ": has neither \"lists\" nor"},
        Hostile{"JsonNoFrequency", "{\"bookmarks\": {\"a\": {\"bandwidth\": 1, \"mode\": 0}}}",
                ": bookmark \"a\" has no frequency in Hz"},
        Hostile{
            "JsonModeOutOfRange",
            "{\"lists\": {\"L\": {\"bookmarks\": {\"a\": {\"frequency\": 7e6, \"bandwidth\": 1, "
            "\"mode\": 9}}}}}",
            ": list \"L\", bookmark \"a\" has no mode from 0 to 7"},
        Hostile{
            "JsonFrequencyAString",
            "{\"bookmarks\": {\"a\": {\"frequency\": \"7100000\", \"bandwidth\": 1, \"mode\": 0}}}",
            ": bookmark \"a\" has no frequency"},
        Hostile{"JsonBookmarksAnArray", "{\"bookmarks\": [1, 2]}",
                ": its bookmarks are not an object"},
        Hostile{"JsonTooDeep", Nested(10000, "[", "]"), ": is none of the lists"},
        Hostile{"JsonObjectsTooDeep", "{\"lists\": " + Nested(100, "{\"a\":", "}") + "}",
                ": nests deeper than 16 values"},
        Hostile{"JsonNumberOutOfRange",
                "{\"bookmarks\": {\"a\": {\"frequency\": 1e400, \"bandwidth\": 1, \"mode\": 0}}}",
                ": not JSON"},
        Hostile{"JsonBadUtf8", "{\"bookmarks\": {\"\xFF\": {}}}", " line 1: is not UTF-8"}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// ---- Files
// ---------------------------------------------------------------------------------------

class ListFileTest : public ::testing::Test {
 protected:
  // If no folder can be made, the fatal failure here keeps gtest from running the test's body, so
  // no test writes to a path built on an empty one. TearDown still runs.
  void SetUp() override {
    dir_ = testing_support::MakeOwnTempDirectory("kvt_scan_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { testing_support::RemoveOwnTempDirectory(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ListFileTest, AWrittenFileReplacesTheOldOneAndReadsBack) {
  const std::string path = (dir_ / "nets.csv").string();
  // The temporary stream is closed at the end of this statement, so the old contents are on disk
  // and the file is no longer open when it is replaced.
  std::ofstream(path) << "old";
  // Holds nothing CHIRP would drop, with no group and a bandwidth of 0, so the list read back can
  // be compared whole.
  const std::vector<Channel> channels = {Make(7100000, "LSB", 0, "Net")};
  std::string error;
  ASSERT_TRUE(WriteListFile(path, channels, ListFormat::kChirpCsv, &error)) << error;
  MemoryList list;
  ListFormat format;
  ASSERT_TRUE(ReadListFile(path, &list, &format, &error)) << error;
  EXPECT_EQ(list.name, "nets");
  EXPECT_EQ(list.channels, channels);
  // No file with the added ".new" may be left beside the list after a successful write.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST_F(ListFileTest, WhatCannotBeReadOrWrittenSaysSo) {
  MemoryList list;
  ListFormat format;
  std::string error;
  const std::string missing = (dir_ / "missing.csv").string();
  EXPECT_FALSE(ReadListFile(missing, &list, &format, &error));
  EXPECT_EQ(error, missing + ": cannot be read");
  // The parent folder does not exist, and writing must report that as a failure rather than create
  // it.
  const std::string folderless = (dir_ / "no-folder" / "list.csv").string();
  EXPECT_FALSE(WriteListFile(folderless, {}, ListFormat::kGqrxBookmarks, &error));
  EXPECT_EQ(error, folderless + ": cannot be written");
  // This folder does exist, so the format alone is the reason for the refusal, and the message
  // names the format and not the path.
  EXPECT_FALSE(WriteListFile((dir_ / "x.xml").string(), {}, ListFormat::kSdrSharpXml, &error));
  EXPECT_EQ(error, "SDR# XML is read, not written");
}

}  // namespace
}  // namespace kvtscan
