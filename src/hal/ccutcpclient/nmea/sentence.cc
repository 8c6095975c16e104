#include "hal/ccutcpclient/nmea/sentence.h"

#include <cctype>

#include "util/format.h"

namespace quarion::hal::ccutcpclient::nmea {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void ParsePrefix(std::string_view address, BaseSentence& s) {
  if (address.starts_with("PMTK")) {
    s.Talker = "PMTK";
    s.Type = address.substr(4);
  } else if (address.starts_with("P")) {
    s.Talker = "P";
    s.Type = address.substr(1);
  } else if (address.size() < 2) {
    s.Talker = address;
    s.Type.clear();
  } else {
    s.Talker = address.substr(0, 2);
    s.Type = address.substr(2);
  }
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string Checksum(std::string_view body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return util::Sprintf("%X", sum);
}

util::Result<BaseSentence> ParseSentence(std::string_view raw) {
  BaseSentence s;
  std::string_view text = TrimSpace(raw);
  s.Raw = text;
  if (text.empty() || (text.front() != '$' && text.front() != '!')) {
    return util::Error::New("nmea: sentence does not start with a '$' or '!'");
  }
  size_t star = text.find('*');
  if (star == std::string_view::npos) {
    return util::Error::New("nmea: sentence does not contain checksum separator");
  }
  std::string_view body = text.substr(1, star - 1);
  std::vector<std::string> parts = Split(body, ',');
  s.Checksum = ToUpper(text.substr(star + 1));

  std::string computed = Checksum(body);
  std::string padded = computed.size() < 2 ? std::string(2 - computed.size(), '0') + computed : computed;
  if (s.Checksum != computed && s.Checksum != padded) {
    return util::Error::New(
        util::Sprintf("nmea: sentence checksum mismatch [%s] != [%s]", padded.c_str(), s.Checksum.c_str()));
  }
  ParsePrefix(parts.front(), s);
  s.Fields.assign(parts.begin() + 1, parts.end());
  return s;
}

}  // namespace quarion::hal::ccutcpclient::nmea
