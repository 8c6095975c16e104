/*
 * Finds, reads and decodes the master data XML for one rolling stock. LoadGPSforRSU lists the
 * directory and passes each sorted name through Identify to get its kind and effective date. It
 * picks the newest kind-RSI file dated before the clock's now and reads it whole with ReadFile.
 * DecodeRSIData then turns it into records, calling DecodeRecord per item and the two number
 * parsers per field, and only that stock's GPS records are kept. Nothing is kept between calls
 * apart from the package logger.
 */
#include "masterdata/masterdata.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <pugixml.hpp>

#include "logging/logging.h"
#include "util/format.h"

namespace quarion::masterdata {
namespace {

namespace fs = std::filesystem;

// Built once on first use as a function-local static, so every log line of this file carries the
// package field.
const logging::Entry& Log() {
  static const logging::Entry log = logging::Entry().WithField("package", "masterdata");
  return log;
}

// The kind words of the recognised names, by file type: <8 digits>_<word>_<8 digits>.xml.
constexpr std::string_view kKindWords[] = {"ALGEMEEN_RS", "ALGEMEEN_RST", "ALGEMEEN_RSTI", "ALGEMEEN_RSC",
                                           "ALGEMEEN_RSI"};

// Exactly eight ASCII digits; Identify checks both numbers of a name with this before Digits reads
// them.
bool EightDigits(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal value of a digits-only view, e.g. "0203" gives 203; it checks nothing itself, so callers
// pass only text that EightDigits has accepted.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Strips the six ASCII white-space characters from both ends only; inner white space stays, so " 1
// 2 " becomes "1 2" and then fails to parse.
std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Empty text means 0, but white-space-only text is an error because it is empty only after
// trimming. Parsing is done in double and then checked against float's range: "3.5e38" fits a
// double but exceeds FLT_MAX and is refused, as are infinities and NaN.
util::Result<float> ParseFloat32(const std::string& raw) {
  if (raw.empty()) return 0.0f;
  std::string s = TrimSpace(raw);
  std::string_view num = s;
  // from_chars accepts no leading plus sign, so one is dropped here; a minus stays for from_chars
  // to read.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Any character left after the number, as in "1.5x", counts as invalid syntax.
  if (num.empty() || ptr != num.data() + num.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return util::Error::New("strconv.ParseFloat: parsing \"" + s + "\": invalid syntax");
  }
  // from_chars leaves v unchanged when the value is outside double's range, so strtod supplies the
  // overflowed or underflowed value for the check below.
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(num).c_str(), nullptr);
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
    return util::Error::New("strconv.ParseFloat: parsing \"" + s + "\": value out of range");
  }
  return static_cast<float>(v);
}

// Empty text gives 0; otherwise the trimmed text must be an optional sign and at least one digit.
// "+-5" and "1.0" are invalid syntax, while 9223372036854775808 is out of range.
util::Result<int64_t> ParseInt64(const std::string& raw) {
  if (raw.empty()) return int64_t{0};
  std::string s = TrimSpace(raw);
  // An optional sign, then decimal digits only.
  std::string_view digits = s;
  // digits serves only the syntax check; num, which keeps a minus, is what from_chars reads.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::string_view num = s;
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return util::Error::New("strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || ptr != num.data() + num.size()) {
    return util::Error::New("strconv.ParseInt: parsing \"" + s + "\": value out of range");
  }
  return v;
}

// The character data directly inside `node`, as it stands.
std::string Text(const pugi::xml_node& node) {
  std::string out;
  // Text split by comments or child elements is joined, so <a>1<b/>2</a> gives "12"; the text
  // inside <b> is not included.
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Fills one record from the item's child elements by name. Unknown elements are skipped, absent
// ones keep their defaults, and a repeated element overwrites the earlier one. The first number
// that fails to parse aborts the item with that error.
util::Result<RSIRecord> DecodeRecord(const pugi::xml_node& item) {
  RSIRecord r;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = c.name();
    std::string text = Text(c);
    if (name == "rollingstocknumber") {
      r.RSU = text;
    } else if (name == "itemtype") {
      r.Type = text;
    } else if (name == "itemnumber") {
      r.Antenna = text;
    } else if (name == "accuracy_moving" || name == "accuracy_standstill") {
      auto v = ParseFloat32(text);
      if (!v.ok()) return v.error();
      (name == "accuracy_moving" ? r.AccuracyMoving : r.AccuracyStill) = *v;
    } else if (name == "coordinateX" || name == "coordinateY") {
      auto v = ParseInt64(text);
      if (!v.ok()) return v.error();
      (name == "coordinateX" ? r.CoordinateX : r.CoordinateY) = *v;
    }
  }
  return r;
}

// The whole file as bytes, read in binary mode so line ends stay as stored.
util::Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return util::Error::New("open " + path + ": " + ec.message());
  // Only regular files: a directory or a pipe with a matching name is never opened for reading.
  if (!fs::is_regular_file(st)) return util::Error::New("read " + path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Error::New("open " + path + ": cannot open file");
  std::ostringstream data;
  data << in.rdbuf();
  // Only a hard stream error counts as a read failure.
  if (in.bad()) return util::Error::New("read " + path + ": read error");
  return data.str();
}

// Dropping one leading slash of the name keeps it from doubling the slash added between dir and
// name.
std::string PathOf(const std::string& dir, std::string name) {
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return dir + "/" + name;
}

}  // namespace

// Floats are printed with %g (0.5 as 0.5, 0.00001 as 1e-05); texts are printed as stored, white
// space included.
std::string ToString(const RSIRecord& r) {
  char acc[64];
  std::snprintf(acc, sizeof acc, "AccuracyMoving:%g AccuracyStill:%g", r.AccuracyMoving, r.AccuracyStill);
  return "{RSU:" + r.RSU + " Type:" + r.Type + " Antenna:" + r.Antenna + " " + acc +
         " CoordinateX:" + std::to_string(r.CoordinateX) + " CoordinateY:" + std::to_string(r.CoordinateY) + "}";
}

// Records separated by one space inside square brackets; an empty list gives "[]".
std::string ToString(const std::vector<RSIRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += " ";
    out += ToString(records[i]);
  }
  return out + "]";
}

// The name is checked by position from both ends. For a 34-character name the second number sits
// at 22 to 29 with its underscore at 21, and the word spans 9 to 20: twelve characters, as in
// ALGEMEEN_RSI. Only the second number is read as the effective date; the first is checked but not
// used.
FileDesc Identify(const std::string& dir, const std::string& name) {
  FileDesc fd{name, dir, {}, FileType::kUnknown};
  std::string_view n = name;
  // 22 is the shortest matching length: two numbers, two underscores, a one-character word and
  // ".xml".
  if (n.size() < 8 + 1 + 1 + 8 + 4 || !n.ends_with(".xml")) return fd;
  std::string_view first = n.substr(0, 8);
  std::string_view second = n.substr(n.size() - 12, 8);
  if (!EightDigits(first) || !EightDigits(second) || n[8] != '_' || n[n.size() - 13] != '_') return fd;
  std::string_view word = n.substr(9, n.size() - 13 - 9);
  // The word must equal a kind word exactly, and its index in kKindWords becomes the FileType
  // value, so both lists must keep the same order.
  for (size_t t = 0; t < std::size(kKindWords); ++t) {
    if (word != kKindWords[t]) continue;
    std::chrono::year_month_day ymd{std::chrono::year{Digits(second.substr(0, 4))},
                                    std::chrono::month{static_cast<unsigned>(Digits(second.substr(4, 2)))},
                                    std::chrono::day{static_cast<unsigned>(Digits(second.substr(6, 2)))}};
    // A number that is no calendar date, such as month 13 or day 30 of February, leaves the file
    // unknown.
    if (!ymd.ok()) return fd;
    // A date beyond the range of a point in time stays on its side of it (far future: never in
    // force yet; far past: long in force) instead of wrapping around into another year.
    const std::chrono::sys_days day{ymd};
    if (util::FitsTimePoint(day)) {
      fd.effective = day;
    } else {
      fd.effective = day.time_since_epoch().count() > 0 ? util::TimePoint::max() : util::TimePoint::min();
    }
    fd.typ = static_cast<FileType>(t);
    return fd;
  }
  return fd;
}

util::Result<std::vector<RSIRecord>> DecodeRSIData(const std::string& xml) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps white-space-only text nodes, so a field holding only spaces decodes to
  // those spaces rather than to empty text.
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!res) {
    return util::Error::New(util::Sprintf("XML syntax error at offset %lld: %s", static_cast<long long>(res.offset),
                                          res.description()));
  }
  pugi::xml_node root = doc.document_element();
  // A document without a root element yields an empty name here and is refused the same way.
  if (std::string_view(root.name()) != "RollingStockTypeItems") {
    return util::Error::New(std::string("expected element type <RollingStockTypeItems> but have <") + root.name() +
                            ">");
  }
  std::vector<RSIRecord> records;
  // Only direct RollingStockTypeItem children are decoded, in document order; other children of
  // the root are ignored, and one bad item fails the whole document.
  for (pugi::xml_node item = root.child("RollingStockTypeItem"); item;
       item = item.next_sibling("RollingStockTypeItem")) {
    auto r = DecodeRecord(item);
    if (!r.ok()) return r.error();
    records.push_back(std::move(*r));
  }
  return records;
}

std::vector<RSIRecord> LoadGPSforRSU(const std::string& base_dir, const std::string& rsu, const util::Clock& clock) {
  // Find the files.
  Log().Infof("Loading masterdata from directory %s", base_dir.c_str());
  std::error_code ec;
  // A path that does not exist, is not a directory or cannot be checked ends the call with an
  // empty list.
  if (!fs::is_directory(base_dir, ec)) {
    Log().Errorf("directory %s does not exist", base_dir.c_str());
    return {};
  }
  std::vector<std::string> names;
  fs::directory_iterator it(base_dir, ec);
  // Listing stops at the first iteration error, and that error discards any names already
  // collected.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    Log().Errorf("directory %s is not readable", base_dir.c_str());
    return {};
  }
  // Sorting makes the choice below repeatable: with the strict > test, a later name of the same
  // date never replaces an earlier one.
  std::sort(names.begin(), names.end());

  // The newest file in force: effective strictly before now; equal dates keep the first name.
  const util::TimePoint now = clock.Now();
  FileDesc chosen;
  bool found = false;
  for (const auto& name : names) {
    FileDesc fd = Identify(base_dir, name);
    if (fd.typ == FileType::kUnknown) continue;
    Log().Debugf("Found masterdata file %s", name.c_str());
    // Since the effective time is 00:00 UTC, a file dated today is in force once midnight has
    // passed, while a later date waits; other kinds are only logged.
    if (fd.typ != FileType::kAlgemeenRSI || fd.effective >= now) continue;
    if (!found || fd.effective > chosen.effective) {
      chosen = fd;
      found = true;
    }
  }

  // Read it. Without a file in force the path is "/" and the read fails like any other.
  const std::string path = PathOf(chosen.dir, chosen.name);
  auto data = ReadFile(path);
  if (!data.ok()) {
    logging::WrapAndLogError(data.error(), "could not read data from the masterdata file %s", path.c_str());
    return {};
  }
  Log().Infof("Reading masterdata data %s", path.c_str());
  // Decoding is all or nothing: a bad number in another rolling stock's item also fails this one.
  auto records = DecodeRSIData(*data);
  if (!records.ok()) {
    logging::WrapAndLogError(records.error(), "Failed to unmarshal masterdata xml");
    return {};
  }

  std::vector<RSIRecord> gps;
  for (auto& r : *records) {
    // Both comparisons are exact and case-sensitive against the stored text, so " GPS" or "gps" is
    // not kept.
    if (r.RSU != rsu || r.Type != "GPS") continue;
    // Item number 1 becomes "GNSS1"; records are moved out of the decoded list, which is not used
    // afterwards.
    r.Antenna = "GNSS" + r.Antenna;
    gps.push_back(std::move(r));
  }
  return gps;
}

}  // namespace quarion::masterdata
