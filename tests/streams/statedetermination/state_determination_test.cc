/*
 * Tests the StateDetermination record: building one from a clock and the train number set in the
 * environment, its two encodings, the fixed pair of destinations, and how BodiesFor picks an
 * encoding from a destination's name. The encodings are a list of seven map fields and a compact
 * JSON text, both in the same field order. The fixture resets the rolling-stock cache around each
 * test so the number 2612 is read anew.
 */
#include "streams/statedetermination/state_determination.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "rollingstock/rollingstock.h"

namespace quarion::statedetermination {
namespace {

using namespace std::chrono_literals;
using emsclient::MapField;

// Builds a UTC instant on one fixed day from hours, minutes, seconds and optional milliseconds.
util::TimePoint At(int h, int m, int s, std::chrono::milliseconds ms = 0ms) {
  return std::chrono::sys_days{std::chrono::year{2023} / 11 / 10} + std::chrono::hours(h) +
         std::chrono::minutes(m) + std::chrono::seconds(s) + ms;
}

class StateDeterminationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HUVA_RSU_NR", "2612", 1);
    rollingstock::ResetCacheForTesting();
  }
  void TearDown() override { rollingstock::ResetCacheForTesting(); }
};

TEST_F(StateDeterminationTest, NewRecordStampsTrainAndOneWholeSecondUTCTime) {
  // The clock reads 10:50:30.987, and the record shows 10:50:30Z. The milliseconds are cut off,
  // not rounded, since rounding would give 31.
  util::FakeClock clock(At(10, 50, 30, 987ms));
  auto r = NewStateDetermination("dio2", "DoorLeft", "Locked", true, clock);
  EXPECT_EQ(r.RollingStockNumber, "2612");
  EXPECT_EQ(r.TimeOfGeneration, "2023-11-10T10:50:30Z");
  // A new record uses one reading of the clock for both timestamps.
  EXPECT_EQ(r.StateTime, r.TimeOfGeneration);
  EXPECT_EQ(r.StateSource, "dio2");
  EXPECT_EQ(r.StateName, "DoorLeft");
  EXPECT_EQ(r.StateValue, "Locked");
  EXPECT_TRUE(r.StateValidity);
}

TEST_F(StateDeterminationTest, MapFieldsAreTheSevenFieldsInOrder) {
  // Aggregate initialisation follows the field order: number, generation time, source, state time,
  // name, value, validity.
  StateDetermination r{"2612", "2023-11-10T10:50:30Z", "src", "2023-11-10T10:50:30Z", "NearStop",
                       "Stopped", false};
  std::vector<MapField> want = {
      {"rollingStockNumber", std::string("2612")},
      {"timeOfGeneration", std::string("2023-11-10T10:50:30Z")},
      {"stateSource", std::string("src")},
      {"stateTime", std::string("2023-11-10T10:50:30Z")},
      {"stateName", std::string("NearStop")},
      {"stateValue", std::string("Stopped")},
      {"stateValidity", false},
  };
  // Vectors compare element by element, so both the order of the fields and their value types
  // (strings versus the bool) must match.
  EXPECT_EQ(r.ToMapFields(), want);
}

TEST_F(StateDeterminationTest, JSONHasKeysInFieldOrderWithoutBlanks) {
  StateDetermination r{"2612", "2023-11-10T10:50:30Z", "DIO2 box", "2023-11-10T10:50:30Z",
                       "NearStop", "Rolling", true};
  // Keys follow the field order and there is no whitespace between tokens. Validity is written as
  // a JSON bool, not a string.
  EXPECT_EQ(r.ToJSON(),
            R"({"rollingStockNumber":"2612","timeOfGeneration":"2023-11-10T10:50:30Z",)"
            R"("stateSource":"DIO2 box","stateTime":"2023-11-10T10:50:30Z","stateName":"NearStop",)"
            R"("stateValue":"Rolling","stateValidity":true})");
}

TEST_F(StateDeterminationTest, JSONEscapesMarkupAndSurvivesInvalidUTF8) {
  StateDetermination r;
  r.StateSource = "<a&b>";
  r.StateName = std::string("bad\xff");
  std::string text = r.ToJSON();
  EXPECT_NE(text.find(R"("stateSource":"\u003ca\u0026b\u003e")"), std::string::npos) << text;
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["stateSource"], "<a&b>");
  // The invalid byte 0xff is replaced by U+FFFD (bytes EF BF BD), so the output still parses as
  // JSON.
  EXPECT_EQ(parsed["stateName"], "bad\xEF\xBF\xBD");
}

TEST_F(StateDeterminationTest, DestinationsAreTopicThenQueue) {
  // The topic comes first and the queue second, which is the order in which the handler sends.
  auto d = Destinations();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01");
  EXPECT_EQ(d[0].type, emsclient::DestinationType::kTopic);
  EXPECT_EQ(d[1].name, "vt.raw.statedetermination.01");
  EXPECT_EQ(d[1].type, emsclient::DestinationType::kQueue);
}

TEST_F(StateDeterminationTest, BodyKindFollowsDestinationName) {
  std::vector<StateDetermination> records(2);
  records[0].StateName = "DoorLeft";
  records[1].StateName = "DoorRight";
  struct Case {
    std::string destination;
    bool text;
  };
  // A text body is chosen only when the name starts with the exact, case-sensitive prefix
  // "vt.raw.". So "vt.rawx" (no dot) and "VT.RAW.x" get map bodies, as does the topic.
  for (const Case& c : {Case{"vt.raw.statedetermination.01", true}, Case{"vt.raw.x", true},
                        Case{"NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01", false},
                        Case{"vt.rawx", false}, Case{"VT.RAW.x", false}}) {
    auto bodies = BodiesFor(c.destination, records);
    ASSERT_EQ(bodies.size(), 2u) << c.destination;
    // Each body is compared with the encoding of the record at the same position, so BodiesFor
    // keeps the records' order.
    for (size_t i = 0; i < 2; ++i) {
      if (c.text) {
        ASSERT_TRUE(std::holds_alternative<std::string>(bodies[i])) << c.destination;
        EXPECT_EQ(std::get<std::string>(bodies[i]), records[i].ToJSON());
      } else {
        ASSERT_TRUE(std::holds_alternative<std::vector<MapField>>(bodies[i])) << c.destination;
        EXPECT_EQ(std::get<std::vector<MapField>>(bodies[i]), records[i].ToMapFields());
      }
    }
  }
  // No records give no bodies, whatever the destination.
  EXPECT_TRUE(BodiesFor("vt.raw.statedetermination.01", {}).empty());
}

}  // namespace
}  // namespace quarion::statedetermination
