/*
 * Tests the smaller GNSS stream parts. They are the choice of preferred antenna from master data
 * records, the REST body sent to the IT platform, the chain-monitoring gauges, and the text form
 * of an enriched measurement. Fix() is one shared measurement from antenna GNSS2. Antenna() builds
 * a GPS record for vehicle 2401 with the given accuracy and offsets.
 */
#include <gtest/gtest.h>

#include "chainmonitoring/chain_monitoring.h"
#include "streams/gnss/enriched_measurement.h"
#include "streams/gnss/gauges.h"
#include "streams/gnss/it_message.h"
#include "streams/gnss/preferred_antenna.h"

namespace quarion::streams::gnss {
namespace {

using namespace std::chrono;

Measurement Fix() {
  Measurement m;
  m.HeadingSpeed = {sys_days{year{2023} / 11 / 10} + hours{10} + minutes{50} + seconds{30}, 54.7, 41.485};
  m.Position = {"10:50:30Z", 9, 52.1, 5.25, 12.5, FixQuality{1}, 0.9};
  m.DOP = {1.3, 2.5, 2.1};
  m.Antenna = "GNSS2";
  m.RSU = "2401";
  m.GpsMode = "3D";
  return m;
}

masterdata::RSIRecord Antenna(const std::string& name, float accuracy, int64_t x = 0, int64_t y = 0) {
  return masterdata::RSIRecord{"2401", "GPS", name, accuracy, 0, x, y};
}

TEST(PreferredAntennaTest, SmallestMovingAccuracyBelow1000) {
  struct Case {
    std::string name;
    std::vector<masterdata::RSIRecord> records;
    PreferredAntenna want;
  };
  // The smallest accuracy wins, and a tie keeps the earlier record. An accuracy of 1000 or more is
  // never chosen, and with no candidate the result is an empty PreferredAntenna.
  const Case cases[] = {
      {"none", {}, PreferredAntenna{}},
      {"tie keeps the first", {Antenna("GNSS1", 0.5, 1, 2), Antenna("GNSS2", 0.5, 3, 4)}, {"GNSS1", 1, 2, 0.5}},
      {"better later", {Antenna("GNSS1", 0.5, 1, 2), Antenna("GNSS2", 0.25, 3, 4)}, {"GNSS2", 3, 4, 0.25}},
      {"not below 1000", {Antenna("GNSS2", 1000, 3, 4)}, PreferredAntenna{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChoosePreferredAntenna(c.records), c.want) << c.name;
}

TEST(ConvertRESTTest, BodyInThePlatformsKeyOrder) {
  util::FakeClock clock(sys_days{year{2023} / 11 / 10} + hours{10} + minutes{50} + seconds{31} + milliseconds{250});
  // The expected text fixes the key order. The DOP keys come as HDOP, VDOP, PDOP. timeOfGeneration
  // comes from the clock and timeOfMeasurement from the fix, both with three millisecond digits.
  EXPECT_EQ(ConvertREST(Fix(), clock).dump(),
            R"({"QVD-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2023-11-10T10:50:31.250Z"},)"
            R"("gnssValues":{"dilutionOfPrecision":{"HDOP":1.3,"VDOP":2.1,"PDOP":2.5},)"
            R"("heading":{"heading":54.7,"timeOfMeasurement":"2023-11-10T10:50:30.000Z"},)"
            R"("speedOverGround":{"speedOverGround":41.485,"timeOfMeasurement":"2023-11-10T10:50:30.000Z"},)"
            R"("position":{"time":"10:50:30Z","numberOfSatelliteFixes":9,"gpsMode":"3D","latitude":52.1,)"
            R"("longitude":5.25,"elevation":12.5},"measurementMetaData":{"source":"GNSS2"}}})");
}

// RecordGauges writes into the process-wide chain monitoring, which is read back here under the
// "FromRS_GNSS" group.
TEST(GaugesTest, EveryFixSetsTheFourValues) {
  RecordGauges(Fix());
  auto cm = chainmonitoring::Get();
  EXPECT_DOUBLE_EQ(cm->Gauge("FromRS_GNSS", "Latitude")->GetValue(), 52.1);
  EXPECT_DOUBLE_EQ(cm->Gauge("FromRS_GNSS", "Longitude")->GetValue(), 5.25);
  EXPECT_DOUBLE_EQ(cm->Gauge("FromRS_GNSS", "Heading")->GetValue(), 54.7);
  EXPECT_EQ(cm->Timestamp("FromRS_GNSS", "TimeOfMeasurement")->GetValue(), Fix().HeadingSpeed.TimeOfMeasurement);
}

TEST(EnrichedMeasurementTest, TextForm) {
  EnrichedMeasurement e;
  e.Measurement = Fix();
  e.PositionValidationResult = {false, {"LOSAT", "HIHDOP"}};
  e.CalculatedPosition = CalculatedPosition{52.2, 5.5, "10:50:30Z", PositionType::kCenter};
  e.ReliableHeadingFailureReason = "too old";
  e.IsPreferredAntenna = true;
  const std::string text = ToString(e);
  EXPECT_TRUE(text.starts_with("{Measurement:{HeadingSpeed:")) << text;
  // The enriched text nests the measurement's own text first, then lists the validation result,
  // the calculated position and the heading fields by name.
  EXPECT_TRUE(text.ends_with(" PositionValidationResult:{IsReliable:false Errors:[LOSAT HIHDOP]} "
                             "CalculatedPosition:{Latitude:52.2 Longitude:5.5 Time:10:50:30Z Type:Center} "
                             "IsReliableHeading:false ReliableHeadingFailureReason:too old IsPreferredAntenna:true}"))
      << text;
  EXPECT_EQ(String(PositionType::kAntenna), "Antenna");
  // A value outside the enum prints as "PositionType(n)" instead of failing.
  EXPECT_EQ(String(static_cast<PositionType>(7)), "PositionType(7)");
}

}  // namespace
}  // namespace quarion::streams::gnss
