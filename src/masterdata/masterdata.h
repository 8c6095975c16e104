// The train's master data: XML files in one directory, each in force from the effective date in its
// name, that describe the items of every rolling stock. The service reads only the GNSS antennas of
// its own rolling stock. Each call reads the directory and the chosen file anew (nothing cached);
// only files whose whole name matches a known pattern are looked at, and their path is always the
// configured directory joined with that name: nothing in a file's content names another file.
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace quarion::masterdata {

// One "RollingStockTypeItem". Texts stand as in the file (surrounding white space kept).
struct RSIRecord {
  std::string RSU;           // "rollingstocknumber"
  std::string Type;          // "itemtype"; "GPS" for a GNSS antenna
  std::string Antenna;       // "itemnumber"; LoadGPSforRSU returns it as "GNSS" + number
  float AccuracyMoving = 0;  // "accuracy_moving"
  float AccuracyStill = 0;   // "accuracy_standstill"
  int64_t CoordinateX = 0;   // "coordinateX", millimetres
  int64_t CoordinateY = 0;   // "coordinateY", millimetres
  bool operator==(const RSIRecord&) const = default;
};

// {RSU:<> Type:<> Antenna:<> AccuracyMoving:<> AccuracyStill:<> CoordinateX:<> CoordinateY:<>}
std::string ToString(const RSIRecord& r);
std::string ToString(const std::vector<RSIRecord>& records);

// File kinds recognised by name; only kAlgemeenRSI is ever read.
enum class FileType { kAlgemeenRS = 0, kAlgemeenRST, kAlgemeenRSTI, kAlgemeenRSC, kAlgemeenRSI, kUnknown };

struct FileDesc {
  std::string name;
  std::string dir;
  util::TimePoint effective{};  // 00:00 UTC of the effective date in the name
  FileType typ = FileType::kUnknown;
};

// The kind and effective date of a file name; kUnknown when the whole name matches no pattern or
// its effective date is no valid date. A date after 2262 is taken as the latest point in time, one
// before 1678 as the earliest.
FileDesc Identify(const std::string& dir, const std::string& name);

// The GPS records ("itemtype" exactly "GPS") of rolling stock `rsu` (exact match) from the file in
// force in `base_dir`: the kind-4 file with the latest effective date strictly before now (equal
// dates: the first in name order). `Antenna` is written "GNSS" + item number; file order is kept.
// Every failure (no directory, no file in force, unreadable file, XML that does not decode) is
// logged here and gives an empty list.
std::vector<RSIRecord> LoadGPSforRSU(const std::string& base_dir, const std::string& rsu,
                                     const util::Clock& clock = util::SystemClock());

// The records of an XML document (root "RollingStockTypeItems"); a wrong root, broken XML or a
// number that does not parse is an error.
util::Result<std::vector<RSIRecord>> DecodeRSIData(const std::string& xml);

}  // namespace quarion::masterdata
