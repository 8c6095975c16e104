/*
 * Splits and verifies one sentence without copying. The input is trimmed, must start with "$" or
 * "!", and must contain "*". The XOR of the bytes between the start character and "*" must match
 * the received checksum, ignoring case, with or without a leading zero. A single pass over the
 * commas then records views of the address and fields, and the address is cut into talker and
 * type. ParseSentence repeats the split and copies the result into an owning BaseSentence with
 * every field.
 */
#include "hal/ccutcpclient/nmea/sentence.h"

#include <cctype>

namespace quarion::hal::ccutcpclient::nmea {
namespace {

// These are the six bytes that count as white space in the C locale, tested directly so the result
// does not depend on the locale.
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

// Locale-free upper-casing, used when comparing the received checksum.
char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char kHex[] = "0123456789ABCDEF";

// The checksum as upper-case hexadecimal without leading zero, into buf; returns its length.
size_t WriteHex(unsigned sum, char (&buf)[2]) {
  // The XOR of byte values is at most 255, so two digits suffice. For example, 0x5A gives "5A" and
  // 10 gives "A".
  if (sum < 16) {
    buf[0] = kHex[sum];
    return 1;
  }
  buf[0] = kHex[sum >> 4];
  buf[1] = kHex[sum & 15];
  return 2;
}

// Whether the received text, upper-cased, is the computed checksum, with or without a leading
// zero.
bool ChecksumMatches(unsigned sum, std::string_view received) {
  char hex[2];
  const size_t n = WriteHex(sum, hex);
  if (received.size() == n) {
    for (size_t i = 0; i < n; ++i) {
      if (ToUpperAscii(received[i]) != hex[i]) return false;
    }
    return true;
  }
  return n == 1 && received.size() == 2 && received[0] == '0' && ToUpperAscii(received[1]) == hex[0];
}

// The XOR of all bytes.
unsigned Xor(std::string_view body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return sum;
}

// Collects the pieces between commas: the first is the address field, the rest are fields.
struct Pieces {
  explicit Pieces(const char* start) : next(start) {}
  // The piece that ends at `end` (a comma or the end of the body).
  void EndAt(const char* end, SentenceView* s) {
    const std::string_view piece(next, static_cast<size_t>(end - next));
    if (in_address) {
      address = piece;
      in_address = false;
    } else {
      if (count < SentenceView::kMaxFields) s->Fields[count] = piece;
      ++count;
    }
    // After the final piece this points one past the body, but it is never read again.
    next = end + 1;
  }

  const char* next;
  std::string_view address;
  bool in_address = true;
  size_t count = 0;
};

void SplitPrefix(std::string_view address, SentenceView* s) {
  // PMTK must be tested before the bare "P" case. "PMTK001" gives "PMTK"/"001", "PGRME" gives
  // "P"/"GRME", "GPGGA" gives "GP"/"GGA", and "X" gives talker "X" with an empty type.
  if (address.starts_with("PMTK")) {
    s->Talker = address.substr(0, 4);
    s->Type = address.substr(4);
  } else if (address.starts_with("P")) {
    s->Talker = address.substr(0, 1);
    s->Type = address.substr(1);
  } else if (address.size() < 2) {
    s->Talker = address;
    s->Type = {};
  } else {
    s->Talker = address.substr(0, 2);
    s->Type = address.substr(2);
  }
}

}  // namespace

std::string SentenceView::Prefix() const { return std::string(Talker) + std::string(Type); }

std::string Checksum(std::string_view body) {
  char hex[2];
  return std::string(hex, WriteHex(Xor(body), hex));
}

util::Error SplitSentence(std::string_view raw, SentenceView* out) {
  SentenceView& s = *out;
  const std::string_view text = TrimSpace(raw);
  s.Raw = text;
  s.FieldCount = 0;
  if (text.empty() || (text.front() != '$' && text.front() != '!')) {
    return util::Error::New("nmea: sentence does not start with a '$' or '!'");
  }
  // The first "*" ends the body and everything after it is the checksum, so any trailing text
  // becomes part of the checksum and fails the comparison.
  const size_t star = text.find('*');
  if (star == std::string_view::npos) {
    return util::Error::New("nmea: sentence does not contain checksum separator");
  }
  s.Checksum = text.substr(star + 1);
  const std::string_view body = text.substr(1, star - 1);
  if (!ChecksumMatches(Xor(body), s.Checksum)) {
    std::string computed = Checksum(body);
    // In the mismatch text the computed value is padded to two digits, e.g. "[0A]".
    if (computed.size() < 2) computed.insert(0, 1, '0');
    return util::Error::New("nmea: sentence checksum mismatch [" + computed + "] != [" + ToUpper(s.Checksum) +
                            "]");
  }
  // The address field, then the fields, all separated by ",".
  Pieces pieces(body.data());
  // Each comma ends one piece, and the final call ends the last piece at the body's end. A body
  // with no comma is all address, with zero fields.
  for (size_t comma = body.find(','); comma != std::string_view::npos; comma = body.find(',', comma + 1)) {
    pieces.EndAt(body.data() + comma, &s);
  }
  pieces.EndAt(body.data() + body.size(), &s);
  s.FieldCount = pieces.count;
  SplitPrefix(pieces.address, &s);
  return util::Error();
}

util::Result<BaseSentence> ParseSentence(std::string_view raw) {
  SentenceView view;
  if (util::Error err = SplitSentence(raw, &view)) return err;
  BaseSentence s;
  s.Raw = view.Raw;
  s.Talker = view.Talker;
  s.Type = view.Type;
  s.Checksum = ToUpper(view.Checksum);
  // Every field, also past the ones the view keeps.
  const size_t star = view.Raw.find('*');
  // SplitSentence has already proved that "*" exists. Each comma starts a new field, and the last
  // field runs to the body's end (substr with npos), so the field count equals the comma count.
  std::string_view rest = view.Raw.substr(1, star - 1);
  size_t comma = rest.find(',');
  while (comma != std::string_view::npos) {
    rest.remove_prefix(comma + 1);
    comma = rest.find(',');
    s.Fields.emplace_back(rest.substr(0, comma));
  }
  return s;
}

}  // namespace quarion::hal::ccutcpclient::nmea
