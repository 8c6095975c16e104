// The split form of one NMEA 0183 sentence ("$GPGGA,...*5A"): talker, type, fields and checksum,
// with the start character and the checksum verified. SplitSentence gives a view into the text
// (no copy, no allocation) for the decoder; ParseSentence gives the owning form. Pure values and
// functions; safe from any thread. Every input, however malformed, ends in a returned error, never
// in a crash.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quarion::hal::ccutcpclient::nmea {

// A decoded sentence: the interface that BaseSentence and the typed sentences share.
class Sentence {
 public:
  virtual ~Sentence() = default;
  virtual std::string DataType() const = 0;  // the type, e.g. "GGA"
  virtual std::string Prefix() const = 0;    // talker followed by type, e.g. "GPGGA"
  virtual std::string String() const = 0;    // the raw text
  virtual std::string TalkerID() const = 0;  // the talker, e.g. "GP"
};

struct BaseSentence : Sentence {
  std::string Talker;               // "GP", "GN", "P", "PMTK", ...
  std::string Type;                 // "GGA", ...
  std::vector<std::string> Fields;  // the fields after the address field, up to "*"
  std::string Checksum;             // everything after "*", upper-cased
  std::string Raw;                  // the whole sentence, surrounding white space trimmed

  std::string DataType() const override { return Type; }
  std::string Prefix() const override { return Talker + Type; }
  std::string String() const override { return Raw; }
  std::string TalkerID() const override { return Talker; }
};

// A split sentence as views into its text, which must outlive it. Only the first kMaxFields
// fields are kept as views (the decoders read no further); FieldCount counts them all.
struct SentenceView {
  static constexpr size_t kMaxFields = 24;

  std::string_view Raw;       // surrounding white space trimmed
  std::string_view Talker;
  std::string_view Type;
  std::string_view Checksum;  // as received (compared without regard to case)
  std::array<std::string_view, kMaxFields> Fields;
  size_t FieldCount = 0;

  // Field i; only for i < min(FieldCount, kMaxFields).
  std::string_view Field(size_t i) const { return Fields[i]; }
  std::string Prefix() const;
};

// Splits and verifies a sentence into `out`. Errors: "nmea: sentence does not start with a '$' or
// '!'", "nmea: sentence does not contain checksum separator",
// "nmea: sentence checksum mismatch [<computed>] != [<received, upper-cased>]".
util::Error SplitSentence(std::string_view raw, SentenceView* out);

// The same split as an owning BaseSentence with every field.
util::Result<BaseSentence> ParseSentence(std::string_view raw);

// XOR of the bytes between the start character and "*", written as upper-case hexadecimal without
// leading zero (10 gives "A").
std::string Checksum(std::string_view body);

}  // namespace quarion::hal::ccutcpclient::nmea
