/*
 * Turns the station log's level rows and sweeps into CSV text, and reads the times that bound such
 * a span. Both exports loop alike: fetch one page, build its text, hand it to the sink, then move
 * a cursor to the page's last item. The cursor has to name an item and not just its time, since
 * several can share a millisecond: a sequence number does that for levels, an id for sweeps. A
 * failed read or a sink that returns false ends the export with a reason in `why`; pieces already
 * handed over are not taken back.
 */
#include "tools/kvt-scan/history_export.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "tools/kvt-scan/sweep.h"

namespace kvthistory {
namespace {

// Rows read from the log at a time.
constexpr size_t kPageRows = 10000;
constexpr size_t kPageSweeps = 100;

std::string CsvText(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Leaves `value` alone on failure, and checks the length itself, so a caller may ask past the end
// of the text.
bool Digits(const std::string& text, size_t from, size_t count, int* value) {
  if (from + count > text.size()) return false;
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts the year from 1 March, so the leap day comes last and needs no case of its own.
  // 1970-01-01 is day 306 of year 1969: era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 =
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string HistoryCsvRow(const stationlog::LevelRow& row) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%" PRId64 ",%" PRIu64 ",", row.timeMs, row.frequencyHz);
  char level[32];
  std::snprintf(level, sizeof level, ",%.2f,", row.levelDbm);
  return numbers + CsvText(row.mode) + level + CsvText(row.receiver) + "\n";
}

bool ExportHistory(stationlog::StationLog& log, const std::string& receiver, int64_t fromMs,
                   int64_t toMs, const Sink& sink, std::string* why) {
  if (!sink(std::string(kHistoryCsvHeader) + "\n")) {
    *why = "the reader went away";
    return false;
  }
  int64_t afterMs = fromMs, afterSeq = 0;
  std::vector<stationlog::LevelRow> rows;
  do {
    const stationlog::Status status =
        log.Levels(receiver, fromMs, toMs, afterMs, afterSeq, kPageRows, &rows);
    if (!status.ok()) {
      *why = status.message;
      return false;
    }
    std::string piece;
    for (const stationlog::LevelRow& row : rows) piece += HistoryCsvRow(row);
    // A full page may still be the last: after exactly 10000 rows a second read comes back empty,
    // nothing goes to the sink, and the loop ends.
    if (!rows.empty()) {
      afterMs = rows.back().timeMs;
      afterSeq = rows.back().seq;
      if (!sink(piece)) {
        *why = "the reader went away";
        return false;
      }
    }
  } while (rows.size() == kPageRows);
  return true;
}

bool ExportSweeps(stationlog::StationLog& log, const std::string& receiver, int64_t fromMs,
                  int64_t toMs, const Sink& sink, std::string* why) {
  int64_t from = fromMs;
  std::vector<stationlog::Sweep> sweeps;
  int64_t lastId = 0;
  for (;;) {
    const stationlog::Status status = log.Sweeps(receiver, from, toMs, kPageSweeps, &sweeps);
    if (!status.ok()) {
      *why = status.message;
      return false;
    }
    std::string piece;
    size_t taken = 0;
    for (const stationlog::Sweep& sweep : sweeps) {
      // The next page starts at the last page's last start; those of it already written are
      // skipped by their id (sweeps of one start are in the order of their ids).
      if (sweep.startMs == from && sweep.id <= lastId) continue;
      piece += RtlPowerRows(sweep);
      ++taken;
    }
    if (!piece.empty() && !sink(piece)) {
      *why = "the reader went away";
      return false;
    }
    if (sweeps.size() < kPageSweeps || taken == 0) return true;
    from = sweeps.back().startMs;
    lastId = sweeps.back().id;
  }
}

bool ParseTimeMs(const std::string& text, int64_t* ms) {
  if (text.empty()) return false;
  // Fifteen digits always fit an int64_t, so std::stoll cannot throw here; a longer run of digits
  // falls through and fails at the first '-'.
  if (text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
    *ms = std::stoll(text);
    return true;
  }
  // yyyy-mm-ddThh:mm[:ss[.mmm]]Z
  int year, month, day, hour, minute, second = 0, milli = 0;
  // The shortest form, without seconds, has 17 characters; the size is tested before the fixed
  // positions are indexed.
  if (!Digits(text, 0, 4, &year) || text.size() < 17 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      text[10] != 'T' || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &minute))
    return false;
  size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    if (!Digits(text, at + 1, 2, &second)) return false;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      if (!Digits(text, at + 1, 3, &milli)) return false;
      at += 4;
    }
  }
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  // February has 29 days here and the leap test below corrects it: 2000-02-29 passes, 2100-02-29
  // does not.
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return false;
  *ms = ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 +
        int64_t{second} * 1000 + milli;
  return true;
}

}  // namespace kvthistory
