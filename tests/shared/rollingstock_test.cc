/*
 * Checks that HUVA_RSU_TYPE and HUVA_RSU_NR are read once and cached until ResetCacheForTesting.
 * The type is upper-cased and the number kept as is, spaces included. An unset number ends the
 * process with code 1, while an empty one does not.
 */
#include "rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarion::rollingstock {
namespace {

TEST(RollingStockTest, ReadOnceAndCached) {
  ResetCacheForTesting();
  setenv("HUVA_RSU_TYPE", "kvo", 1);
  setenv("HUVA_RSU_NR", " 2401 ", 1);
  EXPECT_EQ(GetRollingStockRSUType(), "KVO");
  EXPECT_EQ(GetRollingStockNumber(), " 2401 ");
  setenv("HUVA_RSU_TYPE", "flirt", 1);
  EXPECT_EQ(GetRollingStockRSUType(), "KVO");  // a later change is not seen
  setenv("HUVA_RSU_NR", "", 1);
  ResetCacheForTesting();
  EXPECT_EQ(GetRollingStockNumber(), "");  // empty is no fatal here
}

TEST(RollingStockDeathTest, UnsetNumberIsFatal) {
  ResetCacheForTesting();
  unsetenv("HUVA_RSU_NR");
  EXPECT_EXIT(GetRollingStockNumber(), ::testing::ExitedWithCode(1), "No HUVA_RSU_NR defined");
}

}  // namespace
}  // namespace quarion::rollingstock
