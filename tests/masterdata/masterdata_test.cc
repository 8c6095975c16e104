/*
 * Tests the loading of GPS master data records for one rolling stock from a directory of XML
 * files, using a fresh temporary directory per test and a fake clock for the current time. Helpers
 * build item elements and whole documents, write them as named files, and read back the antenna of
 * the single loaded record. The cases cover field decoding and filtering, the choice of the newest
 * file in force by the effective date in its name, which names are recognised, failures that must
 * give an empty list with one error record, and the XML decoder on its own.
 */
#include "masterdata/masterdata.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/capture.h"

namespace quarion::masterdata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using logging::testing::CaptureLog;

// A UTC point in time: midnight of the given civil day plus h hours, built through sys_days.
util::TimePoint Day(int y, unsigned m, unsigned d, int h = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h};
}

// One item element; extra is appended as it stands inside the element, after the item number, for
// optional child elements.
std::string Item(const std::string& rsu, const std::string& type, const std::string& number,
                 const std::string& extra = "") {
  return "<RollingStockTypeItem><rollingstocknumber>" + rsu + "</rollingstocknumber><itemtype>" + type +
         "</itemtype><itemnumber>" + number + "</itemnumber>" + extra + "</RollingStockTypeItem>";
}

std::string Doc(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RollingStockTypeItems>\n" + items +
         "\n</RollingStockTypeItems>\n";
}

class MasterDataTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and the test name make the directory unique, so parallel runs and successive
    // tests do not share files.
    dir_ = fs::temp_directory_path() /
           ("masterdata_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything that a crashed earlier run left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  }
  // A file whose only GPS record of rolling stock 2401 has item number `marker`.
  void WriteMarked(const std::string& name, const std::string& marker) {
    Write(name, Doc(Item("2401", "GPS", marker)));
  }
  // As the expected values show, Antenna is the item number prefixed with GNSS, so a single record
  // yields its marker; any other count yields a text such as <0 records>, which cannot equal a
  // marker.
  std::string LoadedMarker(util::TimePoint now) {
    util::FakeClock clock(now);
    auto recs = LoadGPSforRSU(dir_.string(), "2401", clock);
    return recs.size() == 1 ? recs[0].Antenna : "<" + std::to_string(recs.size()) + " records>";
  }

  fs::path dir_;
};

TEST_F(MasterDataTest, ReadsGPSRecordsOfThisRollingStockInFileOrder) {
  Write("20260101_ALGEMEEN_RSI_20260101.xml",
        Doc(Item("2401", "GPS", "2",
                 "<accuracy_moving> 0.5 </accuracy_moving><accuracy_standstill>1.25</accuracy_standstill>"
                 "<coordinateX>1500</coordinateX><coordinateY>-750</coordinateY><colour>red</colour>") +
            Item("2401", "gps", "3") +             // type is matched with case
            Item("2402", "GPS", "1") +             // other rolling stock
            Item(" 2401", "GPS", "4") +            // texts stand as they are
            Item("2401", "GPS\n", "5") +           //
            Item("2401", "DOOR", "6") +            //
            Item("2401", "GPS", "1", "<accuracy_moving></accuracy_moving>")));
  // Opened before loading so that the info records of the load are caught.
  CaptureLog capture;
  util::FakeClock clock(Day(2026, 3, 15));
  auto recs = LoadGPSforRSU(dir_.string(), "2401", clock);
  // Of the seven items, only the two with the exact rsu 2401 and the exact type GPS survive, and
  // they stay in file order.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (RSIRecord{"2401", "GPS", "GNSS2", 0.5f, 1.25f, 1500, -750}));
  // Missing accuracy and coordinate elements, and an empty accuracy_moving, come out as zero.
  EXPECT_EQ(recs[1], (RSIRecord{"2401", "GPS", "GNSS1", 0, 0, 0, 0}));

  bool loading = false, reading = false;
  for (const auto& r : capture.Json()) {
    if (r["message"] == "Loading masterdata from directory " + dir_.string()) {
      loading = true;
      EXPECT_EQ(r["package"], "masterdata");
      EXPECT_EQ(r["level"], "info");
    }
    if (r["message"] == "Reading masterdata data " + (dir_ / "20260101_ALGEMEEN_RSI_20260101.xml").string()) {
      reading = true;
    }
  }
  EXPECT_TRUE(loading);
  EXPECT_TRUE(reading);
}

TEST_F(MasterDataTest, ChoosesNewestFileInForce) {
  WriteMarked("20251201_ALGEMEEN_RSI_20260101.xml", "jan");
  WriteMarked("20251201_ALGEMEEN_RSI_20260601.xml", "jun");
  WriteMarked("20251201_ALGEMEEN_RSI_20270101.xml", "next");
  struct Case {
    util::TimePoint now;
    std::string want;
  };
  // Each case picks the newest file whose effective instant lies strictly before now; a file stays
  // out until its own day has begun.
  const Case cases[] = {
      {Day(2026, 3, 15), "GNSSjan"},
      {Day(2026, 7, 15), "GNSSjun"},
      {Day(2026, 6, 1), "GNSSjan"},                  // in force strictly after 00:00
      {Day(2026, 6, 1) + milliseconds(1), "GNSSjun"},  // the effective day, from 00:00 UTC on
      {Day(2027, 2, 1), "GNSSnext"},
      {Day(2025, 12, 31, 23), "<0 records>"},  // none in force yet
  };
  // LoadedMarker builds a fresh clock for each call, so the cases are independent.
  for (const auto& c : cases) EXPECT_EQ(LoadedMarker(c.now), c.want);
}

// Dates beyond the range of a point in time (1678 to 2261) keep their side of now: 1 January 2610
// must not wrap around to June 2025 and be taken as the newest file in force.
TEST_F(MasterDataTest, FarFutureDatesAreNeverInForce) {
  WriteMarked("20251201_ALGEMEEN_RSI_20250101.xml", "jan");
  WriteMarked("20251201_ALGEMEEN_RSI_26100101.xml", "far");
  // The far-future file must not be in force, so the earlier file is chosen.
  EXPECT_EQ(LoadedMarker(Day(2026, 3, 15)), "GNSSjan");
  // Dates outside the representable range land beyond its ends instead of wrapping, and such a
  // name is still recognised as the RSI kind.
  EXPECT_GT(Identify("d", "20251201_ALGEMEEN_RSI_99991231.xml").effective, Day(2261, 12, 31));
  EXPECT_LT(Identify("d", "20251201_ALGEMEEN_RSI_16000101.xml").effective, Day(1678, 1, 1));
  EXPECT_EQ(Identify("d", "20251201_ALGEMEEN_RSI_00010101.xml").typ, FileType::kAlgemeenRSI);
}

TEST_F(MasterDataTest, EqualDatesTakeTheFirstNameAndOtherNamesAreIgnored) {
  WriteMarked("20250101_ALGEMEEN_RSI_20260101.xml", "first");
  // With equal effective dates, the name that comes first in sorted order wins.
  WriteMarked("20250202_ALGEMEEN_RSI_20260101.xml", "second");
  // Names that take no part, although newer.
  for (const char* name : {"20250101_ALGEMEEN_XYZ_20260201.xml", "2025010_ALGEMEEN_RSI_20260201.xml",
                           "20250101_ALGEMEEN_RSI_2026020.xml", "20250101_ALGEMEEN_RSI_20260201.XML",
                           "20250101_ALGEMEEN_RSI_20260201.xml.bak", "x20250101_ALGEMEEN_RSI_20260201.xml",
                           "20250101_ALGEMEEN_RSI_20261301.xml", "20250101_ALGEMEEN_RSI_20260230.xml",
                           "20250101_ALGEMEEN_RS_20260201.xml"}) {
    // Each name breaks the pattern in one way: another kind, a short date, a wrong extension or
    // case, a suffix, a prefix, an impossible month or day, or the short kind RS, which is a
    // recognised kind that is not read.
    WriteMarked(name, "wrong");
  }
  // Debug level is needed to see the Found records.
  CaptureLog capture(logging::Level::kDebug);
  EXPECT_EQ(LoadedMarker(Day(2026, 3, 1)), "GNSSfirst");
  std::vector<std::string> found;
  for (const auto& r : capture.Json()) {
    std::string msg = r["message"];
    // 22 is the length of the prefix "Found masterdata file ".
    if (msg.starts_with("Found masterdata file ")) found.push_back(msg.substr(22));
  }
  // Recognised kinds that are never read still get their debug record.
  EXPECT_EQ(found, (std::vector<std::string>{"20250101_ALGEMEEN_RSI_20260101.xml",
                                             "20250101_ALGEMEEN_RS_20260201.xml",
                                             "20250202_ALGEMEEN_RSI_20260101.xml"}));
}

TEST_F(MasterDataTest, IdentifyKinds) {
  EXPECT_EQ(Identify("d", "20250101_ALGEMEEN_RSI_20260102.xml").typ, FileType::kAlgemeenRSI);
  EXPECT_EQ(Identify("d", "20250101_ALGEMEEN_RSI_20260102.xml").effective, Day(2026, 1, 2));
  EXPECT_EQ(Identify("d", "20250101_ALGEMEEN_RST_20260102.xml").typ, FileType::kAlgemeenRST);
  EXPECT_EQ(Identify("d", "20250101_ALGEMEEN_RSI_20260102.xm").typ, FileType::kUnknown);
  EXPECT_EQ(Identify("d", "").typ, FileType::kUnknown);
  // A name that carries a directory part is not recognised.
  EXPECT_EQ(Identify("d", "../20250101_ALGEMEEN_RSI_20260102.xml").typ, FileType::kUnknown);
}

TEST_F(MasterDataTest, FailuresGiveAnEmptyListAndOneErrorRecord) {
  struct Case {
    std::string name;
    std::function<void(MasterDataTest*)> setup;
    std::string dir_suffix;
    std::string want_error;  // start of the error record's message
  };
  const std::string file = "20250101_ALGEMEEN_RSI_20260101.xml";
  // Each case makes the load fail in a different way: a missing directory, no file, bad numbers, a
  // wrong root, broken or empty XML, or a directory bearing a file's name.
  const Case cases[] = {
      {"missing directory", [](MasterDataTest*) {}, "/nope", "directory "},
      {"empty directory", [](MasterDataTest*) {}, "", "could not read data from the masterdata file /: "},
      {"bad number",
       [&](MasterDataTest* t) {
         t->Write(file, Doc(Item("2401", "GPS", "1", "<accuracy_moving>good</accuracy_moving>")));
       },
       "", "Failed to unmarshal masterdata xml: strconv.ParseFloat: parsing \"good\": invalid syntax"},
      {"bad coordinate",
       [&](MasterDataTest* t) { t->Write(file, Doc(Item("2401", "GPS", "1", "<coordinateX>1.5</coordinateX>"))); },
       "", "Failed to unmarshal masterdata xml: strconv.ParseInt"},
      {"wrong root",
       [&](MasterDataTest* t) { t->Write(file, "<Items>" + Item("2401", "GPS", "1") + "</Items>"); }, "",
       "Failed to unmarshal masterdata xml: expected element type <RollingStockTypeItems> but have <Items>"},
      {"broken xml", [&](MasterDataTest* t) { t->Write(file, "<RollingStockTypeItems><RollingStockTypeItem>"); },
       "", "Failed to unmarshal masterdata xml: "},
      {"empty file", [&](MasterDataTest* t) { t->Write(file, ""); }, "", "Failed to unmarshal masterdata xml: "},
      {"directory with a file's name", [&](MasterDataTest* t) { fs::create_directory(t->dir_ / file); }, "",
       "could not read data from the masterdata file "},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.setup(this);
    CaptureLog capture;
    util::FakeClock clock(Day(2026, 3, 1));
    EXPECT_TRUE(LoadGPSforRSU(dir_.string() + c.dir_suffix, "2401", clock).empty()) << c.name;
    int errors = 0;
    for (const auto& r : capture.Json()) {
      if (r["level"] != "error") continue;
      ++errors;
      EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.want_error)) << c.name << ": " << r["message"];
    }
    // Each failure must give exactly one error record, and its message must start with the
    // expected text.
    EXPECT_EQ(errors, 1) << c.name;
  }
}

TEST(DecodeRSIDataTest, NumbersAndTexts) {
  auto recs = DecodeRSIData(Doc(
      Item("2401", "GPS", "1",
           "<accuracy_moving>\n 1e-1 \n</accuracy_moving><coordinateX> +42 </coordinateX><coordinateY>-7</coordinateY>") +
      "<Other><RollingStockTypeItem><itemnumber>9</itemnumber></RollingStockTypeItem></Other>" +
      Item("a&amp;b", "<![CDATA[GPS]]>", "2")));
  ASSERT_TRUE(recs.ok()) << recs.error().Text();
  ASSERT_EQ(recs->size(), 2u);  // only items directly below the root
  // Surrounding whitespace, newlines included, is trimmed and exponent notation is accepted; a
  // leading plus sign is accepted for integers.
  EXPECT_FLOAT_EQ((*recs)[0].AccuracyMoving, 0.1f);
  EXPECT_EQ((*recs)[0].CoordinateX, 42);
  EXPECT_EQ((*recs)[0].CoordinateY, -7);
  // Entities and CDATA sections are decoded before the values are compared.
  EXPECT_EQ((*recs)[1].RSU, "a&b");
  EXPECT_EQ((*recs)[1].Type, "GPS");
  // Doubled signs, integers that are too large, floats that overflow or are not a number, and
  // whitespace-only values are all errors.
  for (const char* bad : {"<coordinateY>+-7</coordinateY>", "<coordinateY>99999999999999999999</coordinateY>",
                          "<accuracy_moving>1e99</accuracy_moving>", "<accuracy_moving>nan</accuracy_moving>",
                          "<accuracy_moving> </accuracy_moving>"}) {
    EXPECT_FALSE(DecodeRSIData(Doc(Item("1", "GPS", "1", bad))).ok()) << bad;
  }
}

}  // namespace
}  // namespace quarion::masterdata
