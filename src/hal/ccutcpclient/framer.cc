/*
 * Advances the framer by one byte; the caller acts on each Outcome and reads Text() only when it
 * reports a sentence.
 */
#include "hal/ccutcpclient/framer.h"

namespace quarion::hal::ccutcpclient {

SentenceFramer::Outcome SentenceFramer::Feed(char byte) {
  // Checked first, so the two bytes after "*" are taken as they are, even a "$".
  if (checksum_left_ > 0) {
    text_ += byte;
    return --checksum_left_ == 0 ? Outcome::kSentence : Outcome::kNone;
  }
  if (byte == '$') {
    text_.assign(1, '$');
    discarding_ = false;
    return Outcome::kNone;
  }
  if (discarding_) return Outcome::kNone;
  if (text_.size() >= kMaxTextLength) {
    text_.clear();
    discarding_ = true;
    return Outcome::kDiscarded;
  }
  text_ += byte;
  if (byte == '*') checksum_left_ = 2;
  return Outcome::kNone;
}

}  // namespace quarion::hal::ccutcpclient
