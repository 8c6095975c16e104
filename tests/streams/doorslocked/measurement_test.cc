/*
 * Tests the door-locked Measurement and the Measurements collection, which maps a side number to a
 * shared const Measurement. A Measurement is built as {time, side, locked option, validity,
 * source}. The cases cover validity, the significant-change rules, the mapping of the locked value
 * to a proto tristate, proto state messages, state-determination records, report ordering, merging
 * and the text forms. The record tests set the rolling-stock number through the environment and
 * reset its cache, so each record reads that value fresh.
 */
#include "streams/doorslocked/measurement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "rollingstock/rollingstock.h"
#include "sender/handler.h"

namespace quarion::doorslocked {
namespace {

using namespace std::chrono_literals;
using orv::common::Tristate;
using stringutil::BoolOption;

// The 250ms fraction checks sub-second output: it shows as 30.250Z in text and as 250'000'000
// nanos in the proto.
const util::TimePoint kT0 = std::chrono::sys_days{std::chrono::year{2023} / 11 / 10} + 10h + 50min +
                            30s + 250ms;

Measurement M(DoorSide side, BoolOption locked, bool validity, std::string source = "dio2") {
  return Measurement{kT0, side, locked, validity, std::move(source)};
}
const BoolOption kLocked = BoolOption::Of(true);
const BoolOption kUnlocked = BoolOption::Of(false);
// A default BoolOption has no valid value, so it stands for an unknown locked state.
const BoolOption kUnknown{};

TEST(DoorsLockedMeasurementTest, TracePayloadNamesEveryField) {
  // Of files the measurement under its own side, which is why the map text shows key 1.
  Measurements ms = Measurements::Of(M(kLeft, kUnlocked, true, "dio2-box"));
  EXPECT_EQ(sender::PayloadText(ms),
            "map[1:{TimeOfMeasurement:2023-11-10T10:50:30.250Z DoorSide:1 IsLocked:{HasValidValue:true "
            "Value:false} Validity:true Source:dio2-box}]");
}

TEST(DoorsLockedMeasurementTest, ValidityTable) {
  struct Case {
    DoorSide side;
    BoolOption locked;
    bool validity;
    bool want;
  };
  // A row is valid only with a nonzero side, a locked value marked valid, and validity true. Side
  // 3 still passes, and a Value set without HasValidValue counts as unknown.
  for (const Case& c : {
           Case{1, kLocked, true, true},
           Case{2, kUnlocked, true, true},
           Case{3, kLocked, true, true},  // an unknown side is still a side
           Case{0, kLocked, true, false},
           Case{1, kUnknown, true, false},
           Case{1, BoolOption{false, true}, true, false},
           Case{1, kLocked, false, false},
       }) {
    EXPECT_EQ(M(c.side, c.locked, c.validity).IsValid(), c.want)
        << "side " << c.side << " known " << c.locked.HasValidValue << " validity " << c.validity;
  }
}

TEST(DoorsLockedMeasurementTest, SignificantChangeComparesOnlyTheValue) {
  // Only the locked value is compared; validity is ignored, as the next line shows.
  EXPECT_TRUE(M(1, kLocked, true).HasSignificantChange(M(1, kUnlocked, true)));
  EXPECT_FALSE(M(1, kLocked, true).HasSignificantChange(M(1, kLocked, false)));
  // An unknown value reads as false: "not known" equals "unlocked".
  EXPECT_FALSE(M(1, kUnknown, true).HasSignificantChange(M(1, kUnlocked, true)));
  EXPECT_TRUE(M(1, kUnknown, true).HasSignificantChange(M(1, kLocked, true)));
}

// TRUE or FALSE appears only for a fully valid measurement; an invalid flag, an unknown value or
// side 0 each give UNSPECIFIED.
TEST(DoorsLockedMeasurementTest, LockedTristateTable) {
  struct Case {
    Measurement m;
    Tristate want;
  };
  for (const Case& c : {
           Case{M(1, kLocked, true), orv::common::TRUE},
           Case{M(2, kUnlocked, true), orv::common::FALSE},
           Case{M(1, kLocked, false), orv::common::UNSPECIFIED},
           Case{M(1, kUnknown, true), orv::common::UNSPECIFIED},
           Case{M(0, kLocked, true), orv::common::UNSPECIFIED},
       }) {
    EXPECT_EQ(c.m.GetProtoLockedTristate(), c.want) << c.m.String();
  }
  // The free function also accepts a null measurement and gives UNSPECIFIED.
  EXPECT_EQ(GetProtoLockedTristate(nullptr), orv::common::UNSPECIFIED);
}

TEST(DoorsLockedMeasurementTest, ProtoStateCarriesTimeAndOptionalSource) {
  auto with = M(1, kLocked, true, "dio2").ToProtoDoorslockedState();
  // The timestamp splits kT0 into whole seconds since the epoch plus the 250ms remainder as nanos.
  EXPECT_EQ(with.timestamp().seconds(), std::chrono::duration_cast<std::chrono::seconds>(
                                            kT0.time_since_epoch()).count());
  EXPECT_EQ(with.timestamp().nanos(), 250'000'000);
  EXPECT_EQ(with.locked(), orv::common::TRUE);
  ASSERT_TRUE(with.has_source());
  EXPECT_EQ(with.source(), "dio2");
  // An empty source leaves the optional source field unset.
  EXPECT_FALSE(M(1, kLocked, true, "").ToProtoDoorslockedState().has_source());
}

class DoorsLockedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third argument, 1, overwrites any existing value; the cache reset makes the
    // rolling-stock lookup read this number.
    setenv("HUVA_RSU_NR", "2612", 1);
    rollingstock::ResetCacheForTesting();
  }
  void TearDown() override { rollingstock::ResetCacheForTesting(); }
  // The clock runs 5s after kT0, so generation time (10:50:35) can be told apart from measurement
  // time (10:50:30.250).
  util::FakeClock clock_{kT0 + 5s};
};

TEST_F(DoorsLockedRecordTest, NameAndValueTable) {
  struct Case {
    DoorSide side;
    BoolOption locked;
    const char* name;
    const char* value;
  };
  // Side 1 maps to DoorLeft and side 2 to DoorRight; any other side gives Unknown/Unknown. An
  // unknown locked value on a known side reads "Unlocked", and validity false still yields a
  // record.
  for (const Case& c : {
           Case{1, kLocked, "DoorLeft", "Locked"},
           Case{1, kUnlocked, "DoorLeft", "Unlocked"},
           Case{2, kLocked, "DoorRight", "Locked"},
           Case{2, kUnknown, "DoorRight", "Unlocked"},
           Case{0, kLocked, "Unknown", "Unknown"},
           Case{3, kUnlocked, "Unknown", "Unknown"},
       }) {
    auto r = M(c.side, c.locked, false, "box").ToStateDetermination(clock_);
    EXPECT_EQ(r.StateName, c.name) << c.side;
    EXPECT_EQ(r.StateValue, c.value) << c.side;
    EXPECT_EQ(r.StateSource, "box");
    EXPECT_FALSE(r.StateValidity);
    EXPECT_EQ(r.RollingStockNumber, "2612");
    // The time of generation, not of measurement.
    EXPECT_EQ(r.TimeOfGeneration, "2023-11-10T10:50:35Z");
    EXPECT_EQ(r.StateTime, "2023-11-10T10:50:35Z");
  }
}

// Sides are inserted as 2, 3, 1 but records come out left then right, and side 3 produces no
// record.
TEST_F(DoorsLockedRecordTest, ReportRecordsSideOneFirstOtherSidesIgnored) {
  Measurements both;
  both.Set(2, std::make_shared<const Measurement>(M(2, kUnlocked, true)));
  both.Set(3, std::make_shared<const Measurement>(M(3, kLocked, true)));
  both.Set(1, std::make_shared<const Measurement>(M(1, kLocked, true)));
  auto records = both.ToStateDetermination(clock_);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].StateName, "DoorLeft");
  EXPECT_EQ((*records)[1].StateName, "DoorRight");

  auto right = Measurements::Of(M(2, kLocked, true)).ToStateDetermination(clock_);
  ASSERT_TRUE(right.ok());
  ASSERT_EQ(right->size(), 1u);
  EXPECT_EQ((*right)[0].StateName, "DoorRight");

  // An empty set, side 3 alone, and side 1 mapped to a null pointer all fail with kErrNoDoorSide.
  for (const Measurements& none : {Measurements(), Measurements::Of(M(3, kLocked, true)),
                                   Measurements(Measurements::Map{{1, nullptr}})}) {
    auto r = none.ToStateDetermination(clock_);
    ASSERT_FALSE(r.ok()) << none.String();
    EXPECT_TRUE(util::Is(r.error(), kErrNoDoorSide));
    EXPECT_EQ(r.error().Text(), "at least one door side must be provided");
  }
}

TEST(DoorsLockedMeasurementsTest, ToProtoFillsKnownSides) {
  Measurements left = Measurements::Of(M(1, kLocked, true));
  auto msg = left.ToProto();
  ASSERT_TRUE(msg.ok());
  EXPECT_TRUE(msg->has_side1());
  EXPECT_FALSE(msg->has_side2());
  EXPECT_EQ(msg->side1().locked(), orv::common::TRUE);

  // Merging adds side 2; being invalid, its locked value becomes UNSPECIFIED in the proto.
  left.Merge(Measurements::Of(M(2, kUnlocked, false)));
  msg = left.ToProto();
  ASSERT_TRUE(msg.ok());
  ASSERT_TRUE(msg->has_side2());
  EXPECT_EQ(msg->side2().locked(), orv::common::UNSPECIFIED);

  // Side 0 alone fills neither side, so ToProto fails with the same text as the record path.
  auto none = Measurements::Of(M(0, kLocked, true)).ToProto();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "at least one door side must be provided");
}

// An empty map is valid because no entry fails; a single invalid or null entry makes the whole set
// invalid.
TEST(DoorsLockedMeasurementsTest, IsValidTable) {
  auto valid = std::make_shared<const Measurement>(M(1, kLocked, true));
  auto invalid = std::make_shared<const Measurement>(M(2, kLocked, false));
  struct Case {
    Measurements::Map map;
    bool want;
  };
  for (const Case& c : {
           Case{{}, true},
           Case{{{1, valid}}, true},
           Case{{{1, valid}, {2, invalid}}, false},
           Case{{{1, nullptr}}, false},
       }) {
    Measurements ms(c.map);
    EXPECT_EQ(ms.IsValid(), c.want) << ms.String();
  }
}

// The rows show the outcomes. A side kept with the same value gives false, even when the other
// side changed. An empty set on either side, a side with no previous value, or a null entry for
// side 2 gives true. A null at side 0 is skipped.
TEST(DoorsLockedMeasurementsTest, SignificantChangeTable) {
  auto L = [](bool locked) { return std::make_shared<const Measurement>(M(1, BoolOption::Of(locked), true)); };
  auto R = [](bool locked) { return std::make_shared<const Measurement>(M(2, BoolOption::Of(locked), true)); };
  struct Case {
    const char* name;
    Measurements::Map now;
    Measurements::Map previous;
    bool want;
  };
  for (const Case& c : {
           Case{"no previous at all", {{1, L(true)}}, {}, true},
           Case{"empty now", {}, {{1, L(true)}}, true},
           Case{"one side changed", {{1, L(true)}}, {{1, L(false)}}, true},
           Case{"one side kept", {{1, L(true)}}, {{1, L(true)}}, false},
           Case{"both changed", {{1, L(true)}, {2, R(true)}}, {{1, L(false)}, {2, R(false)}}, true},
           Case{"one of two kept", {{1, L(true)}, {2, R(true)}}, {{1, L(false)}, {2, R(true)}}, false},
           Case{"side without previous", {{1, L(true)}, {2, R(true)}}, {{1, L(false)}}, true},
           Case{"entry without measurement", {{1, L(true)}, {2, nullptr}}, {{1, L(true)}}, true},
           Case{"side 0 not looked at", {{0, nullptr}, {1, L(true)}}, {{1, L(true)}}, false},
       }) {
    EXPECT_EQ(Measurements(c.now).HasSignificantChange(Measurements(c.previous)), c.want) << c.name;
  }
}

// Merging side 1 a second time replaces it, while side 2 from the first merge stays, leaving two
// entries.
TEST(DoorsLockedMeasurementsTest, MergeReplacesSameSideKeepsOthers) {
  Measurements a = Measurements::Of(M(1, kLocked, true));
  a.Merge(Measurements::Of(M(2, kLocked, true)));
  a.Merge(Measurements::Of(M(1, kUnlocked, true)));
  ASSERT_EQ(a.entries().size(), 2u);
  EXPECT_EQ(a.Get(1)->IsLocked, kUnlocked);
  EXPECT_EQ(a.Get(2)->IsLocked, kLocked);
}

TEST(DoorsLockedMeasurementTest, StringNamesEveryField) {
  // The unknown value prints both BoolOption fields: HasValidValue:false and Value:false.
  EXPECT_EQ(M(2, kUnknown, true, "dio2").String(),
            "{TimeOfMeasurement:2023-11-10T10:50:30.250Z DoorSide:2 "
            "IsLocked:{HasValidValue:false Value:false} Validity:true Source:dio2}");
}

}  // namespace
}  // namespace quarion::doorslocked
