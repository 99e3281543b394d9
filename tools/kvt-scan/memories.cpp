/*
 * Reads channel lists in four text formats into one vector of Channel, and writes two of them
 * back. ReadList is the centre: it checks the size, picks the format from the first bytes, refuses
 * text that is not UTF-8, and only then calls that format's reader. The readers are strict: the
 * first thing they cannot take ends the read with an error naming the place, and the caller gets
 * an empty list, not half of one. Modes are translated through the tables at the top. A list is
 * written to a neighbouring file first and then renamed over the old one.
 */
#include "tools/kvt-scan/memories.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "tools/kvt-common/parse.h"

namespace kvtscan {
namespace {

// ---- The mode tables
// ------------------------------------------------------------------------------

using W = ModeRow::Way;

// Row order matters on the way out: ModeToTheirs takes the first row that is not kRead and has our
// mode, so FMN is written as FM. Several of our modes share one of theirs, so a round trip can
// change a mode: FM3 is written as NFM and comes back as FM6.
const std::vector<ModeRow>& ChirpModes() {
  static const std::vector<ModeRow> rows = {
      {"FM", "FMN", W::kBoth},    {"NFM", "FM6", W::kBoth},    {"WFM", "FMW", W::kBoth},
      {"AM", "AM", W::kBoth},     {"NAM", "AMN", W::kBoth},    {"USB", "USB", W::kBoth},
      {"LSB", "LSB", W::kBoth},   {"CW", "CW", W::kBoth},      {"RTTY", "FSK", W::kBoth},
      {"P25", "APCO", W::kBoth},  {"Auto", "", W::kBoth},      {"CWR", "CW", W::kRead},
      {"NCW", "CW", W::kRead},    {"NCWR", "CW", W::kRead},    {"RTTYR", "FSK", W::kRead},
      {"FSK", "FSK", W::kRead},   {"FSKR", "FSK", W::kRead},   {"DV", "FMN", W::kRead},
      {"DMR", "FMN", W::kRead},   {"DN", "FMN", W::kRead},     {"DIG", "FMN", W::kRead},
      {"PKT", "FMN", W::kRead},   {"FM", "FMM", W::kWritten},  {"NFM", "FM3", W::kWritten},
      {"AM", "AMS", W::kWritten}, {"AM", "AMSU", W::kWritten}, {"AM", "AMSL", W::kWritten},
      {"AM", "DSB", W::kWritten}, {"USB", "ISB", W::kWritten}, {"WFM", "DAB", W::kWritten},
      {"AM", "DRM", W::kWritten}, {"FM", "PM", W::kWritten},   {"Auto", "UDM", W::kWritten},
  };
  return rows;
}

// Both CW-U and CW-L read as CW, and only CW-U is written. An empty mode stands for Raw I/Q in
// both directions; Demod Off is read as empty too, and so is written back as Raw I/Q.
const std::vector<ModeRow>& GqrxModes() {
  static const std::vector<ModeRow> rows = {
      {"AM", "AM", W::kBoth},
      {"AM-Sync", "AMS", W::kBoth},
      {"LSB", "LSB", W::kBoth},
      {"USB", "USB", W::kBoth},
      {"CW-U", "CW", W::kBoth},
      {"Narrow FM", "FMN", W::kBoth},
      {"WFM (stereo)", "FMW", W::kBoth},
      {"Raw I/Q", "", W::kBoth},
      {"CW-L", "CW", W::kRead},
      {"WFM (mono)", "FMW", W::kRead},
      {"WFM (oirt)", "FMW", W::kRead},
      {"Demod Off", "", W::kRead},
      {"Narrow FM", "FMM", W::kWritten},
      {"Narrow FM", "FM3", W::kWritten},
      {"Narrow FM", "FM6", W::kWritten},
      {"Narrow FM", "PM", W::kWritten},
      {"Narrow FM", "APCO", W::kWritten},
      {"AM", "AMN", W::kWritten},
      {"AM", "DSB", W::kWritten},
      {"AM", "DRM", W::kWritten},
      {"AM-Sync", "AMSU", W::kWritten},
      {"AM-Sync", "AMSL", W::kWritten},
      {"USB", "ISB", W::kWritten},
      {"USB", "FSK", W::kWritten},
      {"WFM (stereo)", "DAB", W::kWritten},
      {"Raw I/Q", "UDM", W::kWritten},
  };
  return rows;
}

const std::vector<ModeRow>& SdrSharpModes() {
  static const std::vector<ModeRow> rows = {
      {"NFM", "FMN", W::kRead}, {"WFM", "FMW", W::kRead}, {"AM", "AM", W::kRead},
      {"DSB", "DSB", W::kRead}, {"LSB", "LSB", W::kRead}, {"USB", "USB", W::kRead},
      {"CW", "CW", W::kRead},   {"RAW", "", W::kRead},
  };
  return rows;
}

// SDR++'s radio module numbers its modes: 0 NFM, 1 WFM, 2 AM, 3 DSB, 4 USB, 5 CW, 6 LSB, 7 RAW.
const std::vector<ModeRow>& SdrPlusPlusModes() {
  static const std::vector<ModeRow> rows = {
      {"0", "FMN", W::kRead}, {"1", "FMW", W::kRead}, {"2", "AM", W::kRead},
      {"3", "DSB", W::kRead}, {"4", "USB", W::kRead}, {"5", "CW", W::kRead},
      {"6", "LSB", W::kRead}, {"7", "", W::kRead},
  };
  return rows;
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which bytes of UTF-8 text can be where char is signed.
bool SameText(const std::string& a, const char* b) {
  const size_t length = std::char_traits<char>::length(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Their mode name to ours (in any case); false when the table has no such name.
bool ModeFromTheirs(ListFormat format, const std::string& theirs, std::string* ours) {
  for (const ModeRow& row : ModeTable(format)) {
    if (row.way != W::kWritten && SameText(theirs, row.theirs)) {
      *ours = row.ours;
      return true;
    }
  }
  return false;
}

std::string TheirModes(ListFormat format) {
  std::string names;
  for (const ModeRow& row : ModeTable(format)) {
    if (row.way != W::kWritten) names += std::string(names.empty() ? "" : ", ") + row.theirs;
  }
  return names;
}

// An empty mode is a row like the others, so a channel without one is written as CHIRP's Auto or
// gqrx's Raw I/Q.
const char* ModeToTheirs(ListFormat format, const std::string& ours) {
  for (const ModeRow& row : ModeTable(format)) {
    if (row.way != W::kRead && ours == row.ours) return row.theirs;
  }
  // A mode name the receiver does not have cannot be in a list read by this library.
  return ModeTable(format).front().theirs;
}

// ---- Text
// -------------------------------------------------------------------------------------------

std::string Trim(const std::string& text) {
  // A carriage return is not a blank here, so a reader that splits lines itself has to take the CR
  // off first.
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Walks the text from its start on every call; ReadChirp calls it once, after the header, and
// keeps its own count from there.
size_t LineOf(const std::string& text, size_t offset) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// The offset of the first byte that is not part of well-formed UTF-8 (or is NUL), or npos.
size_t BadUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    size_t length = 0;
    uint32_t point = 0;
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, point = c & 0x07;
    } else {
      // Reached by a continuation byte with no lead, by C0 and C1, which could only begin an
      // overlong form, and by F5 and above, which would pass U+10FFFF.
      return i;
    }
    if (i + length > text.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF)) {
      return i;
    }
    i += length;
  }
  return std::string::npos;
}

// A field as an error may quote it: at most 40 bytes, control characters as '?'.
std::string Quoted(const std::string& text) {
  std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return "\"" + shown + "\"";
}

// A name or group: within kMaxTextBytes and without control characters (a tab counts as a blank).
bool CheckText(const std::string& what, std::string* text, std::string* why) {
  if (text->size() > kMaxTextBytes) {
    *why = what + " is longer than " + std::to_string(kMaxTextBytes) + " bytes";
    return false;
  }
  for (char& c : *text) {
    // Changes the caller's text in place, and the order matters: a tab is below 0x20 and would be
    // refused by the next test. The cast there keeps bytes of 0x80 and above, the parts of UTF-8
    // characters, from counting as negative and so as control characters.
    if (c == '\t') c = ' ';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *why = what + " " + Quoted(*text) + " holds a control character";
      return false;
    }
  }
  return true;
}

// Digits only, at most 20 of them, up to `maximum` (which fits a signed 64-bit number).
bool ParseUnsigned(const std::string& text, uint64_t maximum, uint64_t* value) {
  int64_t number;
  if (!kvtcommon::ParseDecimal(text, 0, static_cast<int64_t>(maximum),
                               {false, kvtcommon::Signs::None, 20}, &number))
    return false;
  *value = static_cast<uint64_t>(number);
  return true;
}

// A frequency in MHz with a decimal point ("146.520000", "162.4"), to the nearest hertz.
bool ParseMegahertz(const std::string& text, uint64_t* hertz) {
  // Works on the digits and not on a double, so no binary rounding can move the result: "162.4" is
  // 162 and "400000", which makes 162400000 Hz.
  const size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  uint64_t megahertz = 0, micro = 0;
  if (!ParseUnsigned(whole, kMaxFrequencyHz / 1000000, &megahertz)) return false;
  if (fraction.size() > 12 || fraction.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Six decimals are whole hertz and the seventh rounds: "146.5200005" gives 520000 and a '5', so
  // 146520001. Adding the 1 after the parts are joined lets it carry, as in "1.9999995", which
  // becomes 2000000.
  std::string six = fraction.substr(0, 6);
  six.resize(6, '0');
  ParseUnsigned(six, 999999, &micro);
  const bool roundUp = fraction.size() > 6 && fraction[6] >= '5';
  *hertz = megahertz * 1000000 + micro + (roundUp ? 1 : 0);
  // The check above bounds only the whole megahertz, so the sum is checked again; this also
  // refuses a frequency that comes to 0.
  return *hertz >= 1 && *hertz <= kMaxFrequencyHz;
}

// Integer division and remainder keep every hertz, and the padding to six digits matters: 25000
// must give 0.025000. ParseMegahertz reads the text back to the same number.
std::string Megahertz(uint64_t hertz) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(hertz / 1000000),
                static_cast<unsigned long long>(hertz % 1000000));
  return text;
}

// Has to be asked before a channel is added: a list may reach kMaxChannels, and the next channel
// is refused.
bool TooMany(const std::vector<Channel>& channels, std::string* why) {
  if (channels.size() < kMaxChannels) return false;
  *why = "more than " + std::to_string(kMaxChannels) + " channels";
  return true;
}

// ---- CHIRP's CSV --------------------------------------------------------------------------------

// One CSV record as Python's csv module writes it: fields split at commas, a field in double
// quotes may hold commas, line breaks and doubled quotes. `at` moves past the record's line end.
bool ReadCsvRecord(const std::string& text, size_t* at, std::vector<std::string>* fields,
                   std::string* why) {
  // Starts with one empty field, so `fields` is never empty after a success, and a blank line
  // comes back as a single empty field.
  fields->assign(1, std::string());
  const size_t start = *at;
  bool quoted = false, wasQuoted = false;
  size_t i = *at;
  for (; i < text.size(); ++i) {
    // The limit covers the whole record, line breaks inside quotes included, so a quote that is
    // never closed takes in no more than this much text.
    if (i - start > kMaxCsvLineBytes) {
      *why = "longer than " + std::to_string(kMaxCsvLineBytes) + " bytes";
      return false;
    }
    const char c = text[i];
    std::string& field = fields->back();
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        // A doubled quote inside quotes is one quote: "a""b" reads as a"b.
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"' && Trim(field).empty() && !wasQuoted) {
      // A quote opens a quoted field only where nothing but blanks came before it, and those
      // blanks are dropped. A quote further into a plain field is kept as a character.
      quoted = wasQuoted = true;
      field.clear();
    } else if (c == ',') {
      fields->push_back(std::string());
      wasQuoted = false;
    } else if (c == '\n') {
      break;
    } else if (c == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) {
      // The CR of a CR LF line end.
    } else if (wasQuoted && c != ' ' && c != '\t') {
      *why = "has text after a quoted field's closing quote";
      return false;
    } else {
      field += c;
    }
  }
  if (quoted) {
    *why = "has a quoted field that is never closed";
    return false;
  }
  *at = std::min(i + 1, text.size());
  return true;
}

bool ReadChirp(const std::string& text, const std::string& source, std::vector<Channel>* channels,
               std::string* error) {
  size_t at = 0;
  std::vector<std::string> header, fields;
  std::string why;
  if (!ReadCsvRecord(text, &at, &header, &why)) {
    *error = source + " line 1: " + why;
    return false;
  }
  std::map<std::string, size_t> column;
  // The columns are found by name, so their order does not matter; of two with the same name the
  // first counts, since emplace does not replace.
  for (size_t i = 0; i < header.size(); ++i) column.emplace(Trim(header[i]), i);
  if (column.count("Frequency") == 0) {
    *error = source + " line 1: CHIRP's header has no Frequency column";
    return false;
  }
  // Holds `fields` by reference, so it gives the values of the record read last. A column the
  // header lacks, or a field that a short record leaves out, gives an empty string.
  auto value = [&](const char* name) {
    const auto found = column.find(name);
    return found == column.end() || found->second >= fields.size() ? std::string()
                                                                   : Trim(fields[found->second]);
  };
  // The line a record starts on, counted as the records go (a record may span lines).
  size_t line = LineOf(text, at);
  while (at < text.size()) {
    const size_t start = at;
    const std::string where = source + " line " + std::to_string(line) + ": ";
    if (!ReadCsvRecord(text, &at, &fields, &why)) {
      *error = where + why;
      return false;
    }
    // Done after `where` was built, so an error names the line the record starts on, and the next
    // record is counted from after all the lines this one covered.
    line += static_cast<size_t>(std::count(text.begin() + start, text.begin() + at, '\n'));
    if (fields.size() == 1 && Trim(fields[0]).empty()) continue;  // a blank line
    // A record may be shorter than the header but not longer: a surplus field can mean a comma too
    // many, after which the values no longer stand under their names.
    if (fields.size() > header.size()) {
      *error = where + "has " + std::to_string(fields.size()) + " fields, the header " +
               std::to_string(header.size());
      return false;
    }
    Channel channel;
    const std::string frequency = value("Frequency");
    if (!ParseMegahertz(frequency, &channel.frequencyHz)) {
      *error = where + "Frequency " + Quoted(frequency) + " is not a frequency in MHz up to " +
               std::to_string(kMaxFrequencyHz / 1000000);
      return false;
    }
    const std::string mode = value("Mode");
    // An absent or empty Mode is accepted and leaves the channel's mode as Channel sets it.
    if (!mode.empty() && !ModeFromTheirs(ListFormat::kChirpCsv, mode, &channel.mode)) {
      *error = where + "Mode " + Quoted(mode) + " is none of CHIRP's (" +
               TheirModes(ListFormat::kChirpCsv) + ")";
      return false;
    }
    const std::string skip = value("Skip");
    if (skip != "" && skip != "S" && skip != "P") {
      *error = where + "Skip " + Quoted(skip) + " is none of \"\", \"S\" and \"P\"";
      return false;
    }
    channel.lockout = skip == "S";
    channel.priority = skip == "P";
    channel.name = value("Name");
    if (!CheckText("Name", &channel.name, &why) || TooMany(*channels, &why)) {
      *error = where + why;
      return false;
    }
    channels->push_back(channel);
  }
  return true;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// As CHIRP itself writes a receive-only memory, one line per channel from Location 1.
std::string WriteChirp(const std::vector<Channel>& channels) {
  // Each row below has to keep to these 21 columns in this order. The group and the bandwidth are
  // not among them, so they are lost in this format.
  std::string text =
      "Location,Name,Frequency,Duplex,Offset,Tone,rToneFreq,cToneFreq,DtcsCode,DtcsPolarity,"
      "RxDtcsCode,CrossMode,Mode,TStep,Skip,Power,Comment,URCALL,RPT1CALL,RPT2CALL,DVCODE\r\n";
  size_t location = 0;
  for (const Channel& channel : channels) {
    // The Skip column holds one letter, so a channel that is both locked out and a priority is
    // written as S and comes back as locked out only.
    text += std::to_string(++location) + "," + CsvField(channel.name) + "," +
            Megahertz(channel.frequencyHz) + ",,0.000000,,88.5,88.5,023,NN,023,Tone->Tone," +
            ModeToTheirs(ListFormat::kChirpCsv, channel.mode) + ",5.00," +
            (channel.lockout    ? "S"
             : channel.priority ? "P"
                                : "") +
            ",50W,,,,,\r\n";
  }
  return text;
}

// ---- gqrx's bookmarks.csv
// -------------------------------------------------------------------------

const char kGqrxUntagged[] = "Untagged";

// Gives one more field than there are separators, empty ones included, so the result always has a
// front: "a;b;" gives a, b and an empty field. At the last field `end` is npos, and substr cuts
// the huge length down to what is left.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    fields.push_back(Trim(line.substr(start, end - start)));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// gqrx's own reader: tag lines ("name; #colour") up to the first blank line, then bookmark lines
// ("frequency; name; modulation; bandwidth; tags"); lines that start with '#' are comments. Where
// gqrx skips a line it cannot read, the whole file is refused here.
bool ReadGqrx(const std::string& text, const std::string& source, std::vector<Channel>* channels,
              std::string* error) {
  bool inTags = true;
  size_t number = 0;
  std::string why;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    // Text with CR LF line ends leaves the CR last; blanks before it can only be trimmed once it
    // is gone, hence the second Trim.
    if (!line.empty() && line.back() == '\r') line = Trim(line.substr(0, line.size() - 1));
    start = end + 1;
    const std::string where = source + " line " + std::to_string(++number) + ": ";
    if (line.size() > kMaxCsvLineBytes) {
      *error = where + "longer than " + std::to_string(kMaxCsvLineBytes) + " bytes";
      return false;
    }
    // Only the first blank line has a meaning: it ends the tags. Comment lines before it do not,
    // and later blank lines are skipped below.
    if (line.empty() && inTags) {
      inTags = false;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = Split(line, ';');
    if (inTags) {
      if (fields.size() != 2) {
        *error = where + "a tag line has 2 fields (name; colour), this one " +
                 std::to_string(fields.size()) + " (the bookmarks come after a blank line)";
        return false;
      }
      // Tag lines are checked for their shape but not kept; a channel's group comes from its own
      // bookmark line.
      continue;
    }
    // A ';' inside a name would make a sixth field and the line would be refused, so GqrxText
    // replaces it on writing.
    if (fields.size() != 5) {
      *error = where +
               "a bookmark has 5 fields (frequency; name; modulation; bandwidth; tags), "
               "this one " +
               std::to_string(fields.size());
      return false;
    }
    Channel channel;
    uint64_t bandwidth = 0;
    if (!ParseUnsigned(fields[0], kMaxFrequencyHz, &channel.frequencyHz) ||
        channel.frequencyHz == 0) {
      *error = where + "frequency " + Quoted(fields[0]) + " is not a frequency in Hz up to " +
               std::to_string(kMaxFrequencyHz);
      return false;
    }
    if (!ModeFromTheirs(ListFormat::kGqrxBookmarks, fields[2], &channel.mode)) {
      *error = where + "modulation " + Quoted(fields[2]) + " is none of gqrx's (" +
               TheirModes(ListFormat::kGqrxBookmarks) + ")";
      return false;
    }
    if (!ParseUnsigned(fields[3], 0xFFFFFFFFu, &bandwidth)) {
      *error = where + "bandwidth " + Quoted(fields[3]) + " is not a number of Hz";
      return false;
    }
    channel.bandwidthHz = static_cast<uint32_t>(bandwidth);
    channel.name = fields[1];
    // The first of its tags is the channel's group; "Untagged" is none.
    channel.group = Split(fields[4], ',').front();
    // "Air, Tower" has given Air at this point; the other tags are dropped.
    if (channel.group == kGqrxUntagged) channel.group.clear();
    if (!CheckText("name", &channel.name, &why) || !CheckText("tag", &channel.group, &why) ||
        TooMany(*channels, &why)) {
      *error = where + why;
      return false;
    }
    channels->push_back(channel);
  }
  return true;
}

// Pads but never cuts: a longer name pushes its columns out of line, and the reader, which splits
// at ';' and trims, still gets it whole.
std::string LeftJustified(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}
std::string RightJustified(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// A name or tag as gqrx can read it back: its fields are split at ';' and its tags at ','.
std::string GqrxText(std::string text, bool tag) {
  // The order counts for a tag: ';' becomes ',' and then a blank, so A;B,C is written as A B C. As
  // a name it is A,B,C.
  std::replace(text.begin(), text.end(), ';', ',');
  if (tag) std::replace(text.begin(), text.end(), ',', ' ');
  return text;
}

// As gqrx's own writer lays the file out: the tags in use with a colour, a blank line, then one
// bookmark per line.
std::string WriteGqrx(const std::vector<Channel>& channels) {
  // The set drops duplicates and sorts. Tags go in as GqrxText gives them, the same form the
  // bookmark lines use, so each tag there has its line here.
  std::set<std::string> tags;
  for (const Channel& channel : channels) {
    tags.insert(channel.group.empty() ? kGqrxUntagged : GqrxText(channel.group, true));
  }
  std::string text = LeftJustified("# Tag name", 20) + "; " + " color\n";
  for (const std::string& tag : tags) text += LeftJustified(tag, 20) + "; #c0c0c0\n";
  // The leading line feed makes the blank line that ends the tags; without it each bookmark would
  // be read as a tag line and refused for its five fields.
  text += "\n" + LeftJustified("# Frequency", 12) + "; " + LeftJustified("Name", 25) + "; " +
          LeftJustified("Modulation", 20) + "; " + RightJustified("Bandwidth", 10) + "; Tags\n";
  for (const Channel& channel : channels) {
    text += RightJustified(std::to_string(channel.frequencyHz), 12) + "; " +
            LeftJustified(GqrxText(channel.name, false), 25) + "; " +
            LeftJustified(ModeToTheirs(ListFormat::kGqrxBookmarks, channel.mode), 20) + "; " +
            RightJustified(std::to_string(channel.bandwidthHz), 10) + "; " +
            (channel.group.empty() ? kGqrxUntagged : GqrxText(channel.group, true)) + "\n";
  }
  return text;
}

// ---- Nesting, counted before a parser sees the text
// ------------------------------------------------

// True when no XML element (or JSON value, with `json`) nests deeper than kMaxNesting. Comments,
// declarations and strings are not looked into precisely: an over-count only refuses.
bool WithinNesting(const std::string& text, bool json) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (json) {
      // Brackets inside a JSON string do not count, and the character after a backslash is skipped
      // so that an escaped quote does not end the string.
      if (inString) {
        if (c == '\\') {
          ++i;  // the escaped character
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxNesting) return false;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    } else if (c == '<') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      if (next == '/') {
        --depth;
      } else if (next != '?' && next != '!' && ++depth > kMaxNesting) {
        return false;
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '>') {
      --depth;
    }
  }
  return true;
}

// ---- SDR#'s Frequencies.xml
// -------------------------------------------------------------------------

bool ReadSdrSharp(const std::string& text, const std::string& source,
                  std::vector<Channel>* channels, std::string* error) {
  // tinyxml2 skips a DOCTYPE without reading it, so an entity it declares would never be what the
  // file means: such a file is refused, as is one too deep for the parser's recursion.
  for (const char* word : {"<!DOCTYPE", "<!ENTITY"}) {
    // Compares at every "<!" in any case, inside comments as well. Near the end substr gives a
    // shorter text, which SameText turns down by its length.
    for (size_t at = 0; (at = text.find("<!", at)) != std::string::npos; ++at) {
      if (SameText(text.substr(at, std::char_traits<char>::length(word)), word)) {
        *error = source + " line " + std::to_string(LineOf(text, at)) + ": has a " + (word + 2) +
                 " (a frequency list has none)";
        return false;
      }
    }
  }
  if (!WithinNesting(text, false)) {
    *error = source + ": nests deeper than " + std::to_string(kMaxNesting) + " elements";
    return false;
  }
  tinyxml2::XMLDocument document;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    *error = source + " line " + std::to_string(document.ErrorLineNum()) +
             ": not well-formed XML (" + document.ErrorName() + ")";
    return false;
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr || std::string(root->Name()) != "ArrayOfMemoryEntry") {
    *error = source + ": its root element is not ArrayOfMemoryEntry (SDR#'s frequency list)";
    return false;
  }
  size_t number = 0;
  for (const tinyxml2::XMLElement* entry = root->FirstChildElement(); entry != nullptr;
       entry = entry->NextSiblingElement()) {
    const std::string where = source + " line " + std::to_string(entry->GetLineNum()) + ": <" +
                              entry->Name() + "> " + std::to_string(++number) + ": ";
    if (std::string(entry->Name()) != "MemoryEntry") {
      *error = where + "is not a MemoryEntry";
      return false;
    }
    // Finds a child by its name, so the order in the entry does not matter. A missing element and
    // one without text both come back empty, and DetectorType and FilterBandwidth then count as
    // not given.
    auto child = [&](const char* name) {
      const tinyxml2::XMLElement* element = entry->FirstChildElement(name);
      const char* value = element == nullptr ? nullptr : element->GetText();
      return value == nullptr ? std::string() : Trim(value);
    };
    Channel channel;
    std::string why;
    uint64_t bandwidth = 0;
    const std::string frequency = child("Frequency");
    if (!ParseUnsigned(frequency, kMaxFrequencyHz, &channel.frequencyHz) ||
        channel.frequencyHz == 0) {
      *error = where + "Frequency " + Quoted(frequency) + " is not a frequency in Hz up to " +
               std::to_string(kMaxFrequencyHz);
      return false;
    }
    const std::string detector = child("DetectorType");
    if (!detector.empty() && !ModeFromTheirs(ListFormat::kSdrSharpXml, detector, &channel.mode)) {
      *error = where + "DetectorType " + Quoted(detector) + " is none of SDR#'s (" +
               TheirModes(ListFormat::kSdrSharpXml) + ")";
      return false;
    }
    const std::string filter = child("FilterBandwidth");
    if (!filter.empty() && !ParseUnsigned(filter, 0xFFFFFFFFu, &bandwidth)) {
      *error = where + "FilterBandwidth " + Quoted(filter) + " is not a number of Hz";
      return false;
    }
    channel.bandwidthHz = static_cast<uint32_t>(bandwidth);
    channel.name = child("Name");
    channel.group = child("GroupName");
    if (!CheckText("Name", &channel.name, &why) || !CheckText("GroupName", &channel.group, &why) ||
        TooMany(*channels, &why)) {
      *error = where + why;
      return false;
    }
    channels->push_back(channel);
  }
  return true;
}

// ---- SDR++'s frequency manager
// ----------------------------------------------------------------------

// One bookmark object: {"frequency": Hz, "bandwidth": Hz, "mode": 0 to 7}, numbers as SDR++
// writes them (doubles, the mode an integer).
bool ReadSdrPlusPlusBookmark(const nlohmann::json& bookmark, Channel* channel, std::string* why) {
  if (!bookmark.is_object()) {
    *why = "is not an object";
    return false;
  }
  // The range is checked while the value is still a double, since the conversions to integers
  // further down need one that fits. A missing key, a value of another type and a number out of
  // range fail alike.
  const auto number = [&](const char* key, double maximum, double* value) {
    const auto found = bookmark.find(key);
    if (found == bookmark.end() || !found->is_number()) return false;
    *value = found->get<double>();
    return std::isfinite(*value) && *value >= 0 && *value <= maximum;
  };
  double frequency = 0, bandwidth = 0, mode = 0;
  // Rounds to whole hertz before the lower bound is tested: 0.5 becomes 1 Hz and is taken, 0.4
  // becomes 0 and is refused.
  if (!number("frequency", static_cast<double>(kMaxFrequencyHz), &frequency) ||
      std::llround(frequency) < 1) {
    *why = "has no frequency in Hz up to " + std::to_string(kMaxFrequencyHz);
    return false;
  }
  if (!number("bandwidth", 4294967295.0, &bandwidth)) {
    *why = "has no bandwidth in Hz";
    return false;
  }
  // A whole number written as a double passes: 2.0 is looked up as "2" and gives AM, while 2.5 is
  // refused.
  if (!number("mode", 7, &mode) || mode != std::floor(mode)) {
    *why = "has no mode from 0 to 7";
    return false;
  }
  channel->frequencyHz = static_cast<uint64_t>(std::llround(frequency));
  channel->bandwidthHz = static_cast<uint32_t>(std::llround(bandwidth));
  // The result needs no check: each number from 0 to 7 has a row in SdrPlusPlusModes.
  ModeFromTheirs(ListFormat::kSdrPlusPlusJson, std::to_string(static_cast<int>(mode)),
                 &channel->mode);
  return true;
}

// Two shapes: the module's own file (frequency_manager_config.json: "lists", each with its
// "bookmarks", or, as older versions kept them, the bookmarks themselves) and its export
// ({"bookmarks": ...}). A list's name is its channels' group.
bool ReadSdrPlusPlus(const std::string& text, const std::string& source,
                     std::vector<Channel>* channels, std::string* error) {
  if (!WithinNesting(text, true)) {
    *error = source + ": nests deeper than " + std::to_string(kMaxNesting) + " values";
    return false;
  }
  nlohmann::json document;
  // parse_error derives from exception, so its handler has to stand first, or the one without a
  // line number would take both.
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The exception counts bytes from 1, while LineOf takes an offset from 0; the upper bound
    // covers an error at the end of the text.
    const size_t at = std::min(text.size(), e.byte == 0 ? size_t{0} : e.byte - 1);
    *error = source + " line " + std::to_string(LineOf(text, at)) + ": not JSON";
    return false;
  } catch (const nlohmann::json::exception&) {
    // A number beyond a double's range, the only other way parsing fails.
    *error = source + ": not JSON (a number out of range)";
    return false;
  }
  // Points into `document` instead of copying, so `document` must stay alive and unchanged until
  // the loop over the lists is done.
  std::vector<std::pair<std::string, const nlohmann::json*>> lists;
  if (document.is_object() && document.contains("lists") && document["lists"].is_object()) {
    for (const auto& list : document["lists"].items()) {
      const nlohmann::json& value = list.value();
      // The const operator[] below requires the key to exist, and `current` makes sure of that;
      // where it is false, the value itself holds the bookmarks by name.
      const bool current = value.is_object() && value.contains("bookmarks");
      lists.emplace_back(list.key(), current ? &value["bookmarks"] : &value);
    }
  } else if (document.is_object() && document.contains("bookmarks")) {
    // An export names no list, so its channels get no group and the error texts leave the list
    // out.
    lists.emplace_back(std::string(), &document["bookmarks"]);
  } else {
    *error = source + ": has neither \"lists\" nor \"bookmarks\" (SDR++'s frequency manager)";
    return false;
  }
  for (const auto& list : lists) {
    const std::string where =
        source + ": " + (list.first.empty() ? std::string() : "list " + Quoted(list.first) + ", ");
    if (!list.second->is_object()) {
      *error = where + "its bookmarks are not an object";
      return false;
    }
    for (const auto& bookmark : list.second->items()) {
      Channel channel;
      std::string why;
      channel.name = bookmark.key();
      channel.group = list.first;
      if (!ReadSdrPlusPlusBookmark(bookmark.value(), &channel, &why) ||
          !CheckText("its name", &channel.name, &why) ||
          !CheckText("its list's name", &channel.group, &why) || TooMany(*channels, &why)) {
        *error = where + "bookmark " + Quoted(bookmark.key()) + " " + why;
        return false;
      }
      channels->push_back(channel);
    }
  }
  return true;
}

// The mark holds no line feed, so line numbers counted after it is gone still fit the file. A text
// shorter than the mark compares unequal and is returned as it is.
std::string WithoutByteOrderMark(const std::string& text) {
  return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

}  // namespace

bool Channel::operator==(const Channel& other) const {
  return frequencyHz == other.frequencyHz && mode == other.mode &&
         bandwidthHz == other.bandwidthHz && name == other.name && group == other.group &&
         lockout == other.lockout && priority == other.priority;
}

const char* FormatName(ListFormat format) {
  switch (format) {
    case ListFormat::kChirpCsv: return "CHIRP CSV";
    case ListFormat::kGqrxBookmarks: return "gqrx bookmarks";
    case ListFormat::kSdrSharpXml: return "SDR# XML";
    case ListFormat::kSdrPlusPlusJson: return "SDR++ JSON";
  }
  return "";
}

bool CanWrite(ListFormat format) {
  return format == ListFormat::kChirpCsv || format == ListFormat::kGqrxBookmarks;
}

const std::vector<ModeRow>& ModeTable(ListFormat format) {
  switch (format) {
    case ListFormat::kChirpCsv: return ChirpModes();
    case ListFormat::kGqrxBookmarks: return GqrxModes();
    case ListFormat::kSdrSharpXml: return SdrSharpModes();
    case ListFormat::kSdrPlusPlusJson: break;
  }
  return SdrPlusPlusModes();
}

// Looks only at the start of the text and its first line that is not blank, so the answer is what
// the text seems to be; the reader may still refuse it.
bool DetectFormat(const std::string& original, ListFormat* format, std::string* error) {
  const std::string text = WithoutByteOrderMark(original);
  // These two byte pairs are the UTF-16 marks. Caught here, such a file gets an error that says
  // what to do, before the UTF-8 check in ReadList would report its first byte.
  if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
    *error = "is UTF-16; save it as UTF-8";
    return false;
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    *error = "is empty";
    return false;
  }
  const std::string firstLine = text.substr(first, text.find('\n', first) - first);
  if (text[first] == '<') {
    *format = ListFormat::kSdrSharpXml;
  } else if (text[first] == '{') {
    *format = ListFormat::kSdrPlusPlusJson;
  } else if (firstLine.compare(0, 9, "Location,") == 0 &&
             firstLine.find("Frequency") != std::string::npos) {
    *format = ListFormat::kChirpCsv;
  } else if (firstLine.find(';') != std::string::npos) {
    *format = ListFormat::kGqrxBookmarks;
  } else {
    *error = "is none of the lists read here (CHIRP CSV, gqrx bookmarks, SDR# XML, SDR++ JSON)";
    return false;
  }
  return true;
}

// `format` is set as soon as it is known, so after a failure it may already hold a new value;
// `channels` is empty after every failure.
bool ReadList(const std::string& original, const std::string& source,
              std::vector<Channel>* channels, ListFormat* format, std::string* error) {
  channels->clear();
  if (original.size() > kMaxListFileBytes) {
    *error = source + ": larger than " + std::to_string(kMaxListFileBytes) + " bytes";
    return false;
  }
  std::string why;
  if (!DetectFormat(original, format, &why)) {
    *error = source + ": " + why;
    return false;
  }
  const std::string text = WithoutByteOrderMark(original);
  // Runs before the readers, so each of them works on text with whole UTF-8 characters and without
  // NUL bytes.
  const size_t bad = BadUtf8(text);
  if (bad != std::string::npos) {
    *error = source + " line " + std::to_string(LineOf(text, bad)) +
             (text[bad] == '\0' ? ": holds a NUL byte" : ": is not UTF-8; save the file as UTF-8");
    return false;
  }
  bool read = false;
  switch (*format) {
    case ListFormat::kChirpCsv: read = ReadChirp(text, source, channels, error); break;
    case ListFormat::kGqrxBookmarks: read = ReadGqrx(text, source, channels, error); break;
    case ListFormat::kSdrSharpXml: read = ReadSdrSharp(text, source, channels, error); break;
    case ListFormat::kSdrPlusPlusJson: read = ReadSdrPlusPlus(text, source, channels, error); break;
  }
  if (!read) channels->clear();
  return read;
}

bool ReadListFile(const std::string& path, MemoryList* list, ListFormat* format,
                  std::string* error) {
  list->channels.clear();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string text;
  char buffer[65536];
  size_t got;
  // One read past the limit is enough to refuse a file as too large.
  while (text.size() <= kMaxListFileBytes &&
         (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, got);
  }
  // fread gives 0 at the end of the file and on an error alike; ferror tells them apart, so a list
  // cut short by an error is not taken as complete.
  if (std::ferror(file.get())) {
    *error = path + ": cannot be read";
    return false;
  }
  // Takes both kinds of slash. The list's name is the file's without its last extension:
  // lists/air.band.csv gives air.band, while .csv, whose only dot comes first, stays whole.
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (!ReadList(text, path, &list->channels, format, error)) return false;
  // Set last, so a failed read leaves the old name in place although the channels are already
  // gone.
  list->name = name;
  return true;
}

// Writes gqrx's layout for every format that is not CHIRP's, so a caller has to ask CanWrite
// first, as WriteListFile does.
std::string WriteList(const std::vector<Channel>& channels, ListFormat format) {
  return format == ListFormat::kChirpCsv ? WriteChirp(channels) : WriteGqrx(channels);
}

bool WriteListFile(const std::string& path, const std::vector<Channel>& channels, ListFormat format,
                   std::string* error) {
  if (!CanWrite(format)) {
    *error = std::string(FormatName(format)) + " is read, not written";
    return false;
  }
  const std::string text = WriteList(channels, format);
  // Stands in the same folder as the target, so the rename does not have to move data between file
  // systems.
  const std::string temporary = path + ".new";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered data may reach the disk only in fclose, so its result counts too. It stands before
  // `written` in the test so that the file is closed after a short write as well.
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (written) {
    // Replaces the old file in one step, on Windows too (where std::rename would not).
    std::error_code failed;
    std::filesystem::rename(temporary, path, failed);
    written = !failed;
  }
  if (!written) {
    // The old list at `path` is still as it was; only the unfinished copy goes.
    std::remove(temporary.c_str());
    *error = path + ": cannot be written";
  }
  return written;
}

}  // namespace kvtscan
