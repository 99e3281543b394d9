// Memories: named lists of channels, read from the files other receiver programs keep (CHIRP's
// CSV, gqrx's bookmarks.csv, SDR#'s Frequencies.xml, SDR++'s frequency manager JSON), recognised
// by their content, and written as CHIRP CSV and gqrx bookmarks.
//
// A file is read whole or refused: the first line, element or entry that is wrong is named in the
// error, and nothing of the file is kept. Text must be UTF-8 (a byte-order mark is skipped); XML
// with a DOCTYPE (and so with entities of its own) is refused. The limits are the constants below.
// Each format's modes map to KVTBridge's mode names (xrs/mode_names.h) through one table,
// ModeTable(format), which the guide (docs/kvt-scan.md) shows.
//
// Plain functions over values: no state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtscan {

struct Channel {
  uint64_t frequencyHz = 0;
  std::string mode;          // KVTBridge's mode name; empty: the receiver's mode is left as it is
  uint32_t bandwidthHz = 0;  // 0: the receiver's bandwidth is left as it is
  std::string name;
  std::string group;
  bool lockout = false;   // skipped by a scan
  bool priority = false;  // the channel a scan looks back at
  bool operator==(const Channel& other) const;
  bool operator!=(const Channel& other) const { return !(*this == other); }
};

struct MemoryList {
  std::string name;
  std::vector<Channel> channels;
};

enum class ListFormat { kChirpCsv, kGqrxBookmarks, kSdrSharpXml, kSdrPlusPlusJson };

// "CHIRP CSV", "gqrx bookmarks", "SDR# XML", "SDR++ JSON".
const char* FormatName(ListFormat format);
// True for the formats WriteList writes (CHIRP CSV, gqrx bookmarks).
bool CanWrite(ListFormat format);

constexpr size_t kMaxListFileBytes = 16 * 1024 * 1024;
constexpr size_t kMaxChannels = 50000;
constexpr size_t kMaxTextBytes = 256;  // a channel's name or group, in UTF-8 bytes
constexpr size_t kMaxCsvLineBytes = 4096;
constexpr uint64_t kMaxFrequencyHz = 100000000000ull;  // 100 GHz
constexpr int kMaxNesting = 16;                        // XML elements or JSON values

// Which format `text` is in, from its content; false, with the reason, when it is none of them.
bool DetectFormat(const std::string& text, ListFormat* format, std::string* error);

// Reads a list from `text`, whatever its format (which `format` then names). `source` is what
// errors call the text (a file name): "nets.csv line 7: Frequency \"x\" is not a frequency in
// MHz up to 100000".
bool ReadList(const std::string& text, const std::string& source, std::vector<Channel>* channels,
              ListFormat* format, std::string* error);
// Reads the file at `path`; the list is named after the file, without its folder and extension.
bool ReadListFile(const std::string& path, MemoryList* list, ListFormat* format,
                  std::string* error);

// The list as `format` writes it (CHIRP CSV or gqrx bookmarks; see CanWrite). What the format
// cannot hold is lost: CHIRP has no group and no bandwidth, gqrx no lockout and no priority, and
// a gqrx name cannot hold ';' (written as ',').
std::string WriteList(const std::vector<Channel>& channels, ListFormat format);
// Writes the file whole (through a temporary file beside it, so a failure leaves the old one).
bool WriteListFile(const std::string& path, const std::vector<Channel>& channels, ListFormat format,
                   std::string* error);

// One row of a format's mode table. kBoth: read as `ours`, and `ours` is written as `theirs`;
// kRead: only read (another name of the format for the same mode); kWritten: only written (our
// mode that the format lacks, written as its nearest).
struct ModeRow {
  enum Way { kBoth, kRead, kWritten };
  const char* theirs;
  const char* ours;  // "" for the receiver's mode left as it is
  Way way;
};
const std::vector<ModeRow>& ModeTable(ListFormat format);

}  // namespace kvtscan
