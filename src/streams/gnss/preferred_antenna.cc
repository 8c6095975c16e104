/*
 * Loads this train's antenna records from the master data and picks the one with the lowest moving
 * accuracy.
 */
#include "streams/gnss/preferred_antenna.h"

#include "rollingstock/rollingstock.h"

namespace quarion::streams::gnss {

PreferredAntenna ChoosePreferredAntenna(const std::vector<masterdata::RSIRecord>& records) {
  PreferredAntenna best;
  for (const auto& r : records) {
    // Strict less-than: with accuracies 5, 3, 3 the second record wins.
    if (r.AccuracyMoving < best.Accuracy) {
      best = PreferredAntenna{r.Antenna, r.CoordinateX, r.CoordinateY, r.AccuracyMoving};
    }
  }
  return best;
}

std::vector<masterdata::RSIRecord> GetAntennas(const std::string& master_data_dir) {
  return masterdata::LoadGPSforRSU(master_data_dir, rollingstock::GetRollingStockNumber());
}

}  // namespace quarion::streams::gnss
