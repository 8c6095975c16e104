// The antenna whose fixes the GNSS stream prefers, chosen once at start from the master data: the
// record with the smallest moving accuracy below 1000 (ties keep the earlier record); without one,
// "GNSS1" with offsets 0, 0, so that no centre position is computed. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "masterdata/masterdata.h"

namespace quarion::streams::gnss {

struct PreferredAntenna {
  std::string Name = "GNSS1";
  int64_t OffsetX = 0;  // millimetres
  int64_t OffsetY = 0;
  float Accuracy = 1000;
  bool operator==(const PreferredAntenna&) const = default;
};

PreferredAntenna ChoosePreferredAntenna(const std::vector<masterdata::RSIRecord>& records);

// The antenna records of this train: LoadGPSforRSU with this train's rolling-stock number.
std::vector<masterdata::RSIRecord> GetAntennas(const std::string& master_data_dir);

}  // namespace quarion::streams::gnss
