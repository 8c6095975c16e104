// SentenceFramer cuts the CCU's NMEA byte stream into sentences: "$" starts a new text, "*" and
// the two bytes after it end one, which is then handed on. The text is not cleared after it has
// been handed on; the bytes that follow (the line end) are appended until the next "$" replaces
// it. Because the stream is outside input, the collected text is bounded: a text that grows past
// kMaxTextLength is discarded and everything up to the next "$" is ignored.
// One framer per connection, used by one task only; not thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace quarion::hal::ccutcpclient {

class SentenceFramer {
 public:
  // NMEA 0183 sentences have at most 82 characters; the bound leaves room for the longer
  // proprietary ones and for the line end kept after a sentence.
  static constexpr size_t kMaxTextLength = 256;

  enum class Outcome {
    kNone,       // nothing to hand on yet
    kSentence,   // Text() holds a sentence, from its start to the end of its checksum
    kDiscarded,  // the text grew past the bound and was dropped
  };

  Outcome Feed(char byte);

  // True while the two checksum bytes after "*" are awaited.
  bool AwaitingChecksum() const { return checksum_left_ > 0; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  int checksum_left_ = 0;
  bool discarding_ = false;
};

}  // namespace quarion::hal::ccutcpclient
