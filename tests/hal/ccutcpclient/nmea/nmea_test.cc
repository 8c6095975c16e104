/*
 * Tests the NMEA sentence layer: splitting a sentence into talker, type, fields and checksum; the
 * checksum and start-character rules; and GetType's routing of GGA, GSA and RMC from any talker
 * with its not-supported errors. It also covers the GGA, GSA and RMC decoders and their exact
 * error texts. Edited bodies are re-framed through Make, so field tests reach the decoders instead
 * of failing the checksum. RMC dates take their century from a util::FakeClock. A seeded fuzz loop
 * runs every entry point on mutated and random input.
 */
#include "hal/ccutcpclient/nmea/nmea.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "peers/ccu/fake_ccu.h"
#include "util/clock.h"

namespace quarion::hal::ccutcpclient::nmea {
namespace {

using namespace std::chrono;

// Three sentences with their well-known checksums.
const std::string kGGA = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const std::string kRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
const std::string kGSA = "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39";

// "$" + body + "*" + its checksum, computed by the CCU stand-in, independently of the code under
// test.
std::string Make(const std::string& body) { return testpeers::NMEAFramed(body); }

// Builds a UTC time point from civil parts, in the same form the RMC decoder returns.
util::TimePoint At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
}

TEST(SentenceTest, SplitsAddressFieldsAndChecksum) {
  // Leading spaces and the trailing CR LF are trimmed, so Raw equals the bare sentence.
  auto s = ParseSentence("  " + kGSA + "\r\n");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Talker, "GP");
  EXPECT_EQ(s->Type, "GSA");
  EXPECT_EQ(s->Prefix(), "GPGSA");
  EXPECT_EQ(s->Raw, kGSA);
  EXPECT_EQ(s->Checksum, "39");
  // All 17 fields after the address are kept, empty ones as empty strings, so each field stays at
  // its fixed index.
  ASSERT_EQ(s->Fields.size(), 17u);
  EXPECT_EQ(s->Fields[0], "A");
  EXPECT_EQ(s->Fields[4], "");
  EXPECT_EQ(s->Fields[16], "2.1");
}

TEST(SentenceTest, ChecksumRulesAndPrefixes) {
  struct Case {
    std::string sentence;
    std::string want_error;  // empty: accepted
    std::string talker, type;
  };
  // For '$GPGGA,123519*' the expected checksum comes from Make: '$', 12 body characters and '*'
  // make 14 characters, so substr(14) is exactly the checksum. The address splits as the cases
  // show: a P-prefixed address keeps P as talker except PMTK, and a one- or two-character address
  // is all talker.
  const Case cases[] = {
      {kGGA, "", "GP", "GGA"},
      // Lower-case hexadecimal is accepted.
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a", "", "GP", "RMC"},
      // "0:" XORs to 10: one or two characters.
      {"$0:*A", "", "0:", ""},
      {"$0:*0A", "", "0:", ""},
      {"$0:*00A", "nmea: sentence checksum mismatch [0A] != [00A]", "", ""},
      {"$*00", "", "", ""},
      {Make("PGRMC,1"), "", "P", "GRMC"},
      {Make("PMTK001,604,3"), "", "PMTK", "001"},
      {Make("G"), "", "G", ""},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48",
       "nmea: sentence checksum mismatch [47] != [48]", "", ""},
      {"$GPGGA,123519*", "nmea: sentence checksum mismatch [" + Make("GPGGA,123519").substr(14) + "] != []", "",
       ""},
      {"GPGGA,123519*00", "nmea: sentence does not start with a '$' or '!'", "", ""},
      {"", "nmea: sentence does not start with a '$' or '!'", "", ""},
      {"$GPGGA,123519", "nmea: sentence does not contain checksum separator", "", ""},
  };
  for (const auto& c : cases) {
    auto s = ParseSentence(c.sentence);
    if (c.want_error.empty()) {
      ASSERT_TRUE(s.ok()) << c.sentence << ": " << s.error().Text();
      EXPECT_EQ(s->Talker, c.talker) << c.sentence;
      EXPECT_EQ(s->Type, c.type) << c.sentence;
    } else {
      ASSERT_FALSE(s.ok()) << c.sentence;
      EXPECT_EQ(s.error().Text(), c.want_error) << c.sentence;
    }
  }
}

TEST(GetTypeTest, KnownAndUnsupportedSentences) {
  struct Case {
    std::string sentence;
    std::string want_type;    // empty: an error is expected
    std::string want_prefix;  // for a not-supported error
  };
  // GetType accepts GGA, GSA and RMC from other talkers such as GN and GL. Other types fail with
  // kErrNotSupported naming the whole address, and '$*00' names an empty one. The '!' case swaps
  // only the start character, so its checksum stays valid and the refusal comes from the '!'
  // alone.
  const Case cases[] = {
      {kGGA, "GGA", ""},
      {kGSA, "GSA", ""},
      {kRMC, "RMC", ""},
      {Make("GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), "GGA", ""},
      {Make("GLRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), "RMC", ""},
      {Make("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"), "", "GPGSV"},
      {Make("PGRMC,1,2"), "", "PGRMC"},
      {"$*00", "", ""},
      // "!" sentences are never decoded, whatever their type.
      {"!" + Make("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").substr(1), "", "GPGGA"},
  };
  for (const auto& c : cases) {
    auto t = GetType(c.sentence);
    if (!c.want_type.empty()) {
      ASSERT_TRUE(t.ok()) << c.sentence << ": " << t.error().Text();
      EXPECT_EQ(*t, c.want_type);
      continue;
    }
    ASSERT_FALSE(t.ok()) << c.sentence;
    EXPECT_TRUE(util::Is(t.error(), kErrNotSupported)) << t.error().Text();
    EXPECT_EQ(t.error().Text(), "nmea: sentence prefix '" + c.want_prefix + "' not supported");
    // NotSupportedPrefix takes the prefix from a kErrNotSupported error. An error with the same
    // text made by Error::New, or an empty error, gives nullopt, so the match is not by text.
    EXPECT_EQ(NotSupportedPrefix(t.error()), c.want_prefix);
  }
  EXPECT_EQ(NotSupportedPrefix(util::Error::New("nmea: sentence prefix 'X' not supported")), std::nullopt);
  EXPECT_EQ(NotSupportedPrefix(util::Error()), std::nullopt);
}

TEST(ParseGGATest, DecodesPosition) {
  auto p = ParseGGA(kGGA);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Time becomes hh:mm:ssZ; latitude 4807.038 N becomes 48 + 7.038/60 decimal degrees.
  EXPECT_EQ(p->Time, "12:35:19Z");
  EXPECT_EQ(p->Satellites, 8);
  EXPECT_DOUBLE_EQ(p->Latitude, 48 + 7.038 / 60);
  EXPECT_DOUBLE_EQ(p->Longitude, 11 + 31.0 / 60);
  EXPECT_DOUBLE_EQ(p->Elevation, 545.4);
  EXPECT_EQ(p->FixQuality, "1");
  EXPECT_DOUBLE_EQ(p->HDOP, 0.9);

  // ToGNSSPosition copies the decoded values and turns the fix-quality text "1" into
  // FixQuality{1}.
  auto g = ToGNSSPosition(*p);
  EXPECT_EQ(g.Time, "12:35:19Z");
  EXPECT_EQ(g.FixQuality, streams::gnss::FixQuality{1});
  EXPECT_EQ(g.Satellites, 8);
  EXPECT_DOUBLE_EQ(g.Elevation, 545.4);

  // South and west are negative; the fraction of the time is dropped; an empty time is 00:00:00.
  auto sw = ParseGGA(Make("GNGGA,235959.75,5130.0000,S,00030.0000,W,4,12,1.0,10.0,M,,M,,"));
  ASSERT_TRUE(sw.ok()) << sw.error().Text();
  EXPECT_EQ(sw->Time, "23:59:59Z");
  EXPECT_DOUBLE_EQ(sw->Latitude, -51.5);
  EXPECT_DOUBLE_EQ(sw->Longitude, -0.5);
  auto empty_time = ParseGGA(Make("GPGGA,,5130.0000,N,00030.0000,E,0,,,,M,,M,,"));
  ASSERT_TRUE(empty_time.ok()) << empty_time.error().Text();
  EXPECT_EQ(empty_time->Time, "00:00:00Z");
  // An empty satellites field reads as 0 rather than failing.
  EXPECT_EQ(empty_time->Satellites, 0);
}

TEST(ParseGGATest, FieldErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Each message names the address and the field, then the raw value or the lookup error; index
  // out of range means too few fields. Value and hemisphere are joined with a space before
  // ParseLatLong, which is why empty fields show as [ ]. Latitude must lie in (-90, 90) and
  // longitude in (-180, 180), and fix quality 7 is refused.
  const Case cases[] = {
      // 13 fields: the last field read is missing.
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,", "nmea: GPGGA invalid dgps id: index out of range"},
      {"GPGGA,123519", "nmea: GPGGA invalid latitude: index out of range"},
      {"GPGGA,,,,,,1,08,0.9,545.4,M,46.9,M,,",
       "nmea: GPGGA invalid latitude: cannot parse [ ], no latitude or longitude"},
      {"GPGGA,123519,9130.0000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
       "nmea: GPGGA invalid latitude: latitude is not in range (-90, 90)"},
      {"GPGGA,123519,4807.038,N,18131.000,E,1,08,0.9,545.4,M,46.9,M,,",
       "nmea: GPGGA invalid longitude: longitude is not in range (-180, 180)"},
      {"GPGGA,123519,4807.038,X,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
       "nmea: GPGGA invalid latitude: cannot parse [4807.038 X], unknown format"},
      {"GPGGA,123519,48O7.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
       "nmea: GPGGA invalid latitude: cannot parse [48O7.038 N], unknown format"},
      {"GPGGA,12351,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", "nmea: GPGGA invalid time: 12351"},
      {"GPGGA,123519,4807.038,N,01131.000,E,7,08,0.9,545.4,M,46.9,M,,", "nmea: GPGGA invalid fix quality: 7"},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,x8,0.9,545.4,M,46.9,M,,",
       "nmea: GPGGA invalid number of satellites: x8"},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,nan,545.4,M,46.9,M,,", "nmea: GPGGA invalid hdop: nan"},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,1e999,M,46.9,M,,", "nmea: GPGGA invalid altitude: 1e999"},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,4 6,M,,", "nmea: GPGGA invalid separation: 4 6"},
      // The first error is the one reported.
      {"GPGGA,1,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M", "nmea: GPGGA invalid time: 1"},
  };
  for (const auto& c : cases) {
    auto p = ParseGGA(Make(c.body));
    ASSERT_FALSE(p.ok()) << c.body;
    EXPECT_EQ(p.error().Text(), c.want) << c.body;
    // GetType runs the same decoding, so it fails alike.
    EXPECT_EQ(GetType(Make(c.body)).error().Text(), c.want);
  }
}

TEST(ParseGSATest, DecodesDilutionAndMode) {
  auto d = ParseGSA(kGSA);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_DOUBLE_EQ(d->PDOP, 2.5);
  EXPECT_DOUBLE_EQ(d->HDOP, 1.3);
  EXPECT_DOUBLE_EQ(d->VDOP, 2.1);
  EXPECT_EQ(d->Mode, "3D");

  struct Case {
    std::string fix_type;
    std::string want_mode;
  };
  // Fix types 0, 2 and 3 map to NoFix, 2D and 3D, and an empty one gives an empty mode. The body
  // puts PDOP, HDOP and VDOP at indexes 14 to 16 and a system ID at 17.
  for (const Case& c : {Case{"0", "NoFix"}, Case{"2", "2D"}, Case{"3", "3D"}, Case{"", ""}}) {
    auto r = ParseGSA(Make("GNGSA,M," + c.fix_type + ",,,,,,,,,,,,,1.0,2.0,3.0,1"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Mode, c.want_mode);
  }
}

TEST(ParseGSATest, FieldErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Fix type 1 and selection mode X are refused. A field after VDOP is read as an integer system
  // ID, so writing 2.5 as '2,5' shifts 2.1 into that slot, where it fails.
  const Case cases[] = {
      {"GPGSA,A,1,04,05,,09,12,,,24,,,,,2.5,1.3,2.1", "nmea: GPGSA invalid fix type: 1"},
      {"GPGSA,X,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1", "nmea: GPGSA invalid selection mode: X"},
      {"GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3", "nmea: GPGSA invalid vdop: index out of range"},
      {"GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1,x", "nmea: GPGSA invalid system ID: x"},
      {"GPGSA,A,3,04,05,,09,12,,,24,,,,,2,5,1.3,2.1", "nmea: GPGSA invalid system ID: 2.1"},
  };
  for (const auto& c : cases) {
    auto r = ParseGSA(Make(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Text(), c.want) << c.body;
  }
}

TEST(ParseRMCTest, DecodesDateTimeHeadingAndSpeed) {
  util::FakeClock clock(At(2026, 12, 14));
  // ParseRMC returns the decoded values together with an error instead of a result type, so values
  // can accompany a failure.
  auto [hs, err] = ParseRMC(kRMC, clock);
  ASSERT_FALSE(err) << err.Text();
  // The two-digit year is put into the current century.
  EXPECT_EQ(hs.DateTime, At(2094, 3, 23, 12, 35, 19));
  EXPECT_DOUBLE_EQ(hs.Heading, 84.4);
  EXPECT_DOUBLE_EQ(hs.Speed, 41.485);  // 22.4 knots
  auto g = ToGNSSHeadingSpeed(hs);
  EXPECT_EQ(g.TimeOfMeasurement, hs.DateTime);
  EXPECT_DOUBLE_EQ(g.Speed, 41.485);

  // The .25 fraction becomes 250 ms, and year 98 under a 2026 clock becomes 2098.
  auto [ms, ms_err] = ParseRMC(Make("GPRMC,081836.25,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E"), clock);
  ASSERT_FALSE(ms_err) << ms_err.Text();
  EXPECT_EQ(ms.DateTime, At(2098, 9, 13, 8, 18, 36, 250));
}

TEST(ParseRMCTest, SpeedInKilometresPerHour) {
  struct Case {
    double knots, kmh;
  };
  // KnotsToKmh multiplies by 1.852 and keeps three decimals: 22.4 knots is 41.4848, giving 41.485,
  // and 1.0005 gives 1.852926, giving 1.853.
  for (const Case& c : {Case{10, 18.52}, Case{1.0005, 1.853}, Case{0, 0}, Case{-1.0005, -1.853}}) {
    EXPECT_DOUBLE_EQ(KnotsToKmh(c.knots), c.kmh) << c.knots;
  }
  util::FakeClock clock(At(2026, 1, 1));
  auto [hs, err] = ParseRMC(Make("GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,010126,,,A"), clock);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_DOUBLE_EQ(hs.Speed, 18.52);
}

TEST(ParseRMCTest, FractionRoundingUpToAWholeSecondCarries) {
  util::FakeClock clock(At(2026, 1, 1));
  // The .9996 fraction rounds to 1000 ms and carries through second, minute, hour, day and year:
  // 23:59:59 on 31 December 2026 becomes 1 January 2027 at midnight.
  auto [hs, err] = ParseRMC(Make("GPRMC,235959.9996,A,5130.0000,N,00400.0000,E,1,2,311226,,"), clock);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(hs.DateTime, At(2027, 1, 1));
}

TEST(ParseRMCTest, ADateBeyondTheTimeRangeIsAnError) {
  util::FakeClock clock(At(2250, 6, 1));
  // 1 January 2299 (the century from the clock) cannot be held: refused, not wrapped to 1714.
  auto [hs, err] = ParseRMC(Make("GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,010199,,"), clock);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("year out of range"), std::string::npos) << err.Text();
  // On this failure DateTime stays at the default time point, not a partly built value.
  EXPECT_EQ(hs.DateTime, util::TimePoint{});
}

TEST(ParseRMCTest, InvalidRecordsAndFieldErrors) {
  util::FakeClock clock(At(2026, 1, 1));
  // Validity V: values are given together with the error.
  auto [v, v_err] = ParseRMC(Make("GPRMC,120000,V,5130.0000,N,00400.0000,E,10,90.5,010126,,"), clock);
  ASSERT_TRUE(v_err);
  EXPECT_EQ(v_err.Text(), "no valid RMC record");
  EXPECT_DOUBLE_EQ(v.Heading, 90.5);
  // Speed is still converted: 10 knots give 18.52.
  EXPECT_DOUBLE_EQ(v.Speed, 18.52);

  // An empty date with validity A fails in the date-time read (month 00).
  auto [d, d_err] = ParseRMC(Make("GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,,,"), clock);
  ASSERT_TRUE(d_err);
  EXPECT_NE(d_err.Text().find("month out of range"), std::string::npos) << d_err.Text();

  struct Case {
    std::string body;
    std::string want;
  };
  // A missing or N variation direction, a validity other than A or V, an unreadable speed or
  // course, a short or non-digit date, and a trailing Q as navigational status are each refused. A
  // GGA sentence fails the type check, and the message quotes the whole sentence.
  const Case cases[] = {
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,010126,", "nmea: GPRMC invalid direction: index out of range"},
      {"GPRMC,120000,X,5130.0000,N,00400.0000,E,10,90.5,010126,,", "nmea: GPRMC invalid validity: X"},
      {"GPRMC,120000,A,,,,,10,90.5,010126,,", "nmea: GPRMC invalid latitude: cannot parse [ ], no latitude or longitude"},
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,fast,90.5,010126,,", "nmea: GPRMC invalid speed: fast"},
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,north,010126,,", "nmea: GPRMC invalid course: north"},
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,0101,,", "nmea: GPRMC invalid date: 0101"},
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,01x126,,", "nmea: GPRMC invalid date: 01x126"},
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,010126,1.0,N", "nmea: GPRMC invalid direction: N"},
      {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,010126,,,A,Q", "nmea: GPRMC invalid navigational status: Q"},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
       "ParseRmc expected Type RMC, not [GGA] for sentence [" +
           Make("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "]"},
  };
  for (const auto& c : cases) {
    auto [hs, err] = ParseRMC(Make(c.body), clock);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Text(), c.want) << c.body;
  }
  // Month 13 and hour 25 are read but make the date-time fail.
  for (const std::string body : {"GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,011326,,",
                                 "GPRMC,250000,A,5130.0000,N,00400.0000,E,10,90.5,010126,,",
                                 "GPRMC,120000,A,5130.0000,N,00400.0000,E,10,90.5,300226,,"}) {
    // The third body, 30 February 2026, also fails in the date-time step.
    auto [hs, err] = ParseRMC(Make(body), clock);
    EXPECT_TRUE(err) << body;
  }
}

TEST(EntryPointsTest, WrongTypeIsRejected) {
  // Each decoder checks the type before any field, naming the expected and found type and quoting
  // the input.
  EXPECT_EQ(ParseGGA(kRMC).error().Text(), "ParseGGA expected Type GGA, not [RMC] for sentence [" + kRMC + "]");
  EXPECT_EQ(ParseGSA(kGGA).error().Text(), "ParseGsa expected Type GSA, not [GGA] for sentence [" + kGGA + "]");
  // Split errors come back unchanged.
  EXPECT_EQ(ParseGSA("xyz").error().Text(), "nmea: sentence does not start with a '$' or '!'");
}

// Garbage of every kind ends in an error value; under the sanitizers this also shows that no
// input reads out of bounds.
TEST(EntryPointsTest, GarbageNeverCrashes) {
  // A fixed seed gives the same inputs every run, so a failure reproduces.
  std::mt19937 rng(12345);
  // The alphabet mixes framing characters, digits, sign and dot, letters from the sentence types,
  // whitespace, and one control and one high byte.
  const std::string alphabet = "$!*,.-+0123456789ABCDEFGNPRSVWMaeinx \r\n\x01\xff";
  const std::string seeds[] = {kGGA, kRMC, kGSA};
  util::FakeClock clock(At(2026, 1, 1));
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    if (i % 2 == 0) {
      // A valid sentence with a few bytes changed, then given its right checksum.
      std::string body = seeds[i % 3].substr(1, seeds[i % 3].find('*') - 1);
      for (int k = 0; k < 3; ++k) body[rng() % body.size()] = alphabet[rng() % alphabet.size()];
      s = Make(body);
    } else {
      // Odd rounds build 0 to 99 random bytes, so the empty string is tried too.
      size_t n = rng() % 100;
      for (size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    }
    auto t = GetType(s);
    if (t.ok()) ++accepted;
    (void)ParseGGA(s);
    (void)ParseGSA(s);
    (void)ParseRMC(s, clock);
  }
  EXPECT_GT(accepted, 0);  // the mutations leave some sentences valid
}

}  // namespace
}  // namespace quarion::hal::ccutcpclient::nmea
