/*
 * Checks the GNSS fix-quality value and the JSON and text forms of a measurement. It also checks
 * the float formatting that the text form uses. Sample() builds one fully filled measurement. The
 * JSON-key, text-form and trace-payload tests all share it, and kSampleText is its expected text
 * form.
 */
#include "streams/gnss/measurement.h"

#include <gtest/gtest.h>

#include "sender/handler.h"
#include "streams/gnss/enriched_measurement.h"

namespace quarion::streams::gnss {
namespace {

using namespace std::chrono;

TEST(FixQualityTest, ParseTable) {
  struct Case {
    std::string in;
    int want;
  };
  // Only plain decimal 0 to 6 with an optional sign is read. Out-of-range values ("7", "-1", a
  // 20-digit overflow), leading spaces, decimals and empty text all become 0 instead of an error.
  const Case cases[] = {{"0", 0}, {"1", 1}, {"6", 6}, {"+4", 4}, {"-0", 0}, {"7", 0}, {"-1", 0},
                        {"", 0},  {"a", 0}, {"1.0", 0}, {" 1", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseFixQuality(c.in).value, c.want) << c.in;
  const auto& texts = FixQualityStrings();
  // The table has exactly seven entries, and each entry is the decimal text of its own index.
  ASSERT_EQ(texts.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(texts[i], std::to_string(i));
    EXPECT_EQ(FixQuality{i}.String(), texts[i]);
  }
}

TEST(FixQualityTest, JsonIsAString) {
  nlohmann::json j = FixQuality{4};
  EXPECT_EQ(j, "4");
  EXPECT_EQ(nlohmann::json("5").get<FixQuality>().value, 5);
  EXPECT_EQ(nlohmann::json("x").get<FixQuality>().value, 0);  // a bad number is no error
  // The JSON form accepts only a string: a JSON number throws instead of being read as a value.
  EXPECT_THROW(nlohmann::json(5).get<FixQuality>(), nlohmann::json::exception);
}

Measurement Sample() {
  Measurement m;
  // The 5 ms part makes the JSON time show three millisecond digits, ".005Z".
  m.HeadingSpeed = {sys_days{year{2023} / 11 / 10} + hours{10} + minutes{50} + seconds{30} + milliseconds{5},
                    54.5, 41.485};
  // Order as the text form shows it: Time, Satellites, Latitude, Longitude, Elevation, FixQuality,
  // HDOP.
  m.Position = {"10:50:30Z", 8, 52.1, 5.25, 12.5, FixQuality{1}, 0.9};
  m.DOP = {1.3, 2.5, 2.1};
  m.Antenna = "GNSS1";
  m.RSU = "2401";
  m.GpsMode = "3D";
  return m;
}

TEST(MeasurementTest, JsonKeys) {
  nlohmann::json j = Sample();
  EXPECT_EQ(j["headingSpeed"]["timeOfMeasurement"], "2023-11-10T10:50:30.005Z");
  EXPECT_EQ(j["headingSpeed"]["heading"], 54.5);
  EXPECT_EQ(j["headingSpeed"]["speed"], 41.485);
  EXPECT_EQ(j["position"]["time"], "10:50:30Z");
  EXPECT_EQ(j["position"]["satellites"], 8);
  EXPECT_EQ(j["position"]["fixQuality"], "1");
  EXPECT_EQ(j["position"]["elevation"], 12.5);
  EXPECT_EQ(j["dop"]["pdop"], 2.5);
  EXPECT_EQ(j["antenna"], "GNSS1");
  EXPECT_EQ(j["rsu"], "2401");
  EXPECT_EQ(j["gpsMode"], "3D");
}

TEST(FormatFloatTest, ShortestPlainText) {
  struct Case {
    double v;
    std::string want;
  };
  // FormatFloat writes the shortest text that reads back to the same double. Whole numbers have no
  // decimal point. Exponent form is used only for very large (1e21) or very small (1.5e-7) values,
  // and 0.1 + 0.2 keeps all 17 digits.
  const Case cases[] = {{10, "10"},         {54.5, "54.5"},   {100000, "100000"}, {0, "0"},
                        {-0.25, "-0.25"},   {1e21, "1e+21"},  {1.5e-7, "1.5e-07"}, {0.0001, "0.0001"},
                        {123456789.125, "123456789.125"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want);
}

// Sample() as text, every field after its name.
constexpr char kSampleText[] =
    "{HeadingSpeed:{TimeOfMeasurement:2023-11-10T10:50:30.005Z Heading:54.5 Speed:41.485} "
    "Position:{Time:10:50:30Z Satellites:8 Latitude:52.1 Longitude:5.25 Elevation:12.5 FixQuality:1 "
    "HDOP:0.9} DOP:{HDOP:1.3 PDOP:2.5 VDOP:2.1} Antenna:GNSS1 RSU:2401 GpsMode:3D}";

TEST(MeasurementTest, TextFormNamesEveryField) { EXPECT_EQ(ToString(Sample()), kSampleText); }

// The trace payload of a plain measurement equals ToString. The enriched one embeds that same text
// and adds its own named fields.
TEST(MeasurementTest, TracePayloadIsTheTextFormWithFieldNames) {
  EXPECT_EQ(sender::PayloadText(Sample()), kSampleText);
  EnrichedMeasurement e;
  e.Measurement = Sample();
  e.IsPreferredAntenna = true;
  const std::string text = sender::PayloadText(e);
  EXPECT_NE(text.find(kSampleText), std::string::npos) << text;
  EXPECT_NE(text.find("IsPreferredAntenna:true"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarion::streams::gnss
