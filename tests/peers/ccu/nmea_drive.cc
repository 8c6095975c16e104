/*
 * Parses NMEA text into epochs of sentence bodies and writes an epoch back out with fresh times,
 * dates and checksums. Parse checks each line's frame and checksum with NMEAFramed, then groups
 * the bodies by the time of day found through Split, Type and TimeField. Stamped splits each
 * stored body into fields, swaps in the sending time (TimeText keeps the recorded fraction width)
 * and the date, then joins and frames the fields again.
 */
#include "peers/ccu/nmea_drive.h"

#include <strings.h>
#include <time.h>

#include <cstdio>
#include <sstream>

#include "peers/ccu/fake_ccu.h"

namespace quarion::testpeers {
namespace {

std::vector<std::string> Split(const std::string& body) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(body);
  while (std::getline(in, field, ',')) fields.push_back(field);
  // getline yields no field after a trailing comma, so it is added here: "A,B," gives
  // {"A","B",""}, and rejoining keeps the empty last field.
  if (!body.empty() && body.back() == ',') fields.emplace_back();
  return fields;
}

std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += fields[i];
  }
  return out;
}

// The sentence type ("GGA") of a talker sentence; empty for a proprietary one ("$P...").
std::string Type(const std::vector<std::string>& fields) {
  const std::string& address = fields.front();
  // For a five-character address such as "GPGGA" the type is the last three letters, "GGA".
  // "PGRME" starts with 'P' and has no type, so no time is stamped in it.
  if (address.size() != 5 || address[0] == 'P') return "";
  return address.substr(2);
}

// The field that holds the time of day, or -1.
int TimeField(const std::string& type) {
  if (type == "GGA" || type == "RMC" || type == "GNS" || type == "ZDA") return 1;
  // In GLL the time follows latitude, N/S, longitude and E/W, so it sits at field 5.
  if (type == "GLL") return 5;
  return -1;
}

// The time of day of a sentence, written without trailing zeros of its fraction (so that
// "235959.50" and "235959.5" are one time); empty when it has none.
std::string TimeOf(const std::string& body) {
  auto fields = Split(body);
  int f = TimeField(Type(fields));
  if (f < 0 || f >= static_cast<int>(fields.size())) return "";
  std::string t = fields[f];
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

// hhmmss with as many fraction digits as `recorded` has.
std::string TimeText(const std::string& recorded, const tm& utc, std::chrono::nanoseconds sub_second) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = buf;
  size_t dot = recorded.find('.');
  if (dot == std::string::npos) return out;
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(sub_second.count()));
  // The nanoseconds are printed as nine digits and truncated, not rounded, to the recorded width.
  // At .789 s, "235959.50" keeps two digits and gives ".78".
  return out + "." + std::string(frac).substr(0, std::min<size_t>(recorded.size() - dot - 1, 9));
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<NmeaDrive> NmeaDrive::Parse(const std::string& text, std::string* error) {
  NmeaDrive drive;
  std::string epoch_time;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t star = line.rfind('*');
    // The checksum must be exactly the last two characters after the last '*'.
    if (line[0] != '$' || star == std::string::npos || star + 3 != line.size() || !IsHex(line[star + 1]) ||
        !IsHex(line[star + 2])) {
      *error = "line " + std::to_string(n) + ": not an NMEA sentence (\"$\" ... \"*\" and two hex digits)";
      return std::nullopt;
    }
    std::string body = line.substr(1, star - 1);
    std::string want = NMEAFramed(body);
    // The digits are compared case-insensitively, so "*4a" is accepted where "4A" is computed.
    if (strcasecmp(want.substr(want.size() - 2).c_str(), line.substr(star + 1).c_str()) != 0) {
      *error = "line " + std::to_string(n) + ": wrong checksum, want " + want.substr(want.size() - 2);
      return std::nullopt;
    }
    std::string t = TimeOf(body);
    // A new epoch starts with the first sentence, or when a timed sentence differs from the
    // epoch's time. An epoch without a time yet takes the next time it meets, so GGA 080000, GSA,
    // RMC 080000 form one epoch.
    if (drive.epochs_.empty() || (!t.empty() && !epoch_time.empty() && t != epoch_time)) {
      drive.epochs_.emplace_back();
      epoch_time.clear();
    }
    if (!t.empty()) epoch_time = t;
    drive.epochs_.back().push_back(body);
  }
  if (drive.epochs_.empty()) {
    *error = "no NMEA sentence";
    return std::nullopt;
  }
  return drive;
}

std::string NmeaDrive::Stamped(size_t i, std::chrono::system_clock::time_point at) const {
  auto since_epoch = at.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto sub_second = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // The time is split into whole seconds for gmtime_r and a sub-second remainder in nanoseconds
  // that TimeText uses for the fraction.
  time_t t = static_cast<time_t>(seconds.count());
  tm utc{};
  gmtime_r(&t, &utc);
  char dd[16], mm[16], yy[16], yyyy[16];
  std::snprintf(dd, sizeof dd, "%02d", utc.tm_mday);
  std::snprintf(mm, sizeof mm, "%02d", utc.tm_mon + 1);
  std::snprintf(yy, sizeof yy, "%02d", utc.tm_year % 100);
  std::snprintf(yyyy, sizeof yyyy, "%04d", utc.tm_year + 1900);

  std::string out;
  // at() throws std::out_of_range when i is not below size().
  for (const auto& body : epochs_.at(i)) {
    auto fields = Split(body);
    std::string type = Type(fields);
    int f = TimeField(type);
    if (f >= 0 && f < static_cast<int>(fields.size()) && !fields[f].empty()) {
      fields[f] = TimeText(fields[f], utc, sub_second);
    }
    // The RMC date (field 9, ddmmyy) is written only if the recording had one.
    if (type == "RMC" && fields.size() > 9 && !fields[9].empty()) fields[9] = std::string(dd) + mm + yy;
    if (type == "ZDA" && fields.size() > 4) {
      // ZDA carries day, month and a four-digit year in fields 2 to 4.
      fields[2] = dd;
      fields[3] = mm;
      fields[4] = yyyy;
    }
    out += NMEAFramed(Join(fields)) + "\r\n";
  }
  return out;
}

}  // namespace quarion::testpeers
