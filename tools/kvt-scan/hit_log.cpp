/*
 * Writes each hit of a scan to two outputs that fail apart from each other: the station log and,
 * when a path is given, a CSV file. The constructor opens both, and from then on a null log_ or
 * csv_ means that this output is off. Add writes to those still open; the first error there closes
 * that output for good, after one message through report_. Times become UTC text by plain
 * arithmetic, so the lines do not depend on the machine's time zone.
 */
#include "tools/kvt-scan/hit_log.h"

namespace kvtscan {
namespace {

// The ' goes in before the quoting, so it ends up inside the quotes: =A,B becomes "'=A,B". Levels
// do not pass through here, so a negative dBm value keeps its plain minus sign.
std::string CsvText(const std::string& text) {
  std::string value = text;
  if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@'))
    value.insert(0, "'");
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Decimal(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// The day is rounded down for times before 1970 too: -1 gives day -1 and 86399999 ms of it,
// 1969-12-31T23:59:59.999Z.
std::string UtcText(int64_t unixMs) {
  // Days to a civil date (the proleptic Gregorian calendar), without the C library's time zones.
  const int64_t days = (unixMs >= 0 ? unixMs : unixMs - 86399999) / 86400000;
  const int64_t msOfDay = unixMs - days * 86400000;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // The year runs from 1 March here, so mp 0 is March and mp 10 is January, and months 1 and 2 add
  // one to the year. For unixMs 0, dayOfYear is 306, mp 10 and the date 1970-01-01.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day), static_cast<int>(msOfDay / 3600000),
                static_cast<int>(msOfDay / 60000 % 60), static_cast<int>(msOfDay / 1000 % 60),
                static_cast<int>(msOfDay % 1000));
  return text;
}

std::string HitCsvLine(const stationlog::Hit& hit) {
  return UtcText(hit.startMs) + "," + UtcText(hit.endMs) + "," + std::to_string(hit.frequencyHz) +
         "," + CsvText(hit.channel) + "," + CsvText(hit.mode) + "," + Decimal(hit.peakDbm, "%.0f") +
         "," + Decimal(hit.meanDbm, "%.1f") + "," +
         Decimal(static_cast<double>(hit.endMs - hit.startMs) / 1000.0, "%.3f");
}

HitLog::HitLog(const std::string& logPath, const std::string& csvPath,
               std::function<void(const std::string&)> report,
               const stationlog::OpenOptions& logOptions)
    : report_(std::move(report)), csvPath_(csvPath) {
  const std::string path = logPath.empty() ? stationlog::DefaultStationLogPath() : logPath;
  if (path.empty()) {
    report_("no station log: the user's data folder cannot be found; hits are not logged there");
  } else {
    std::string notice;
    stationlog::Status status;
    log_ = stationlog::StationLog::Open(path, logOptions, &notice, &status);
    if (!notice.empty()) report_(notice);
    if (!log_) {
      report_("the station log " + path + " cannot be opened (" + status.message +
              "); hits are not logged there");
    }
  }
  if (csvPath.empty()) return;
  csv_ = std::fopen(csvPath.c_str(), "ab");
  if (csv_ == nullptr) {
    report_("the hits file " + csvPath + " cannot be written; hits go to the station log only");
    return;
  }
  // Where a stream opened with "ab" first stands is up to the C library; after the seek, ftell
  // gives the file's size, and 0 means that the header is still to be written.
  std::fseek(csv_, 0, SEEK_END);
  if (std::ftell(csv_) == 0 && std::fprintf(csv_, "%s\r\n", kHitsCsvHeader) < 0) {
    std::fclose(csv_);
    csv_ = nullptr;
    report_("the hits file " + csvPath + " cannot be written; hits go to the station log only");
    return;
  }
  std::fflush(csv_);
}

HitLog::~HitLog() {
  if (csv_ != nullptr) std::fclose(csv_);
}

void HitLog::Add(const stationlog::Hit& hit) {
  if (log_) {
    const stationlog::Status status = log_->AddHit(hit);
    if (!status.ok()) {
      report_(std::string(status.kind == stationlog::Status::kFull ? "the disk is full: " : "") +
              "the station log takes no more hits (" + status.message +
              "); the scan goes on without it");
      // From here log() returns null, so a pointer taken from it must not be kept across Add.
      log_.reset();
    }
  }
  if (csv_ != nullptr) {
    const std::string line = HitCsvLine(hit) + "\r\n";
    // The flush after each line makes a full disk show at the hit that met it, not at a later one.
    if (std::fwrite(line.data(), 1, line.size(), csv_) != line.size() || std::fflush(csv_) != 0) {
      report_("the hits file " + csvPath_ +
              " cannot be written any more (a full disk?); the "
              "scan goes on without it");
      std::fclose(csv_);
      csv_ = nullptr;
    }
  }
}

}  // namespace kvtscan
