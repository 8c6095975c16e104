/*
 * Tests SentenceFramer, which is fed one byte at a time and reports for each byte a finished
 * sentence, dropped text, or nothing. A table of byte streams checks the sentences and drop counts
 * expected. Further tests check the checksum-waiting flag and that held text stays bounded.
 */
#include "hal/ccutcpclient/framer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarion::hal::ccutcpclient {
namespace {

struct Fed {
  std::vector<std::string> sentences;
  int discarded = 0;
};

// Feeds the bytes one by one, copying Text() at each kSentence and counting each kDiscarded, so
// tests see every sentence in order.
Fed FeedAll(SentenceFramer& f, const std::string& bytes) {
  Fed out;
  for (char c : bytes) {
    switch (f.Feed(c)) {
      case SentenceFramer::Outcome::kSentence:
        out.sentences.push_back(f.Text());
        break;
      case SentenceFramer::Outcome::kDiscarded:
        ++out.discarded;
        break;
      case SentenceFramer::Outcome::kNone:
        break;
    }
  }
  return out;
}

TEST(SentenceFramerTest, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;
    int discarded = 0;
  };
  // kMaxTextLength + 10 bytes of 'x' make text that passes the limit before any '*'. That is why
  // each overlong case expects exactly one drop and then still frames the following sentence.
  const std::string long_junk(SentenceFramer::kMaxTextLength + 10, 'x');
  const Case cases[] = {
      {"two sentences", "$GPA,1*12\r\n$GPB,2*34\r\n", {"$GPA,1*12", "$GPB,2*34"}},
      // Bytes before the first "$" are handed on too (and rejected by the parser).
      {"leading junk", "junk*AB\r\n$GPA*00", {"junk*AB", "$GPA*00"}},
      // The line end stays in the text; a second "*" hands on the grown text again.
      {"star after checksum", "$GPA*12\r\n*99", {"$GPA*12", "$GPA*12\r\n*99"}},
      // The two bytes after "*" are the checksum whatever they are.
      {"dollar in checksum", "$GPA*$1$GPB*22", {"$GPA*$1", "$GPB*22"}},
      {"no checksum yet", "$GPA,1,2*1", {}},
      {"new start drops text", "$GPA,1$GPB*00", {"$GPB*00"}},
      {"overlong text dropped", "$" + long_junk + "*00$GPC*11", {"$GPC*11"}, 1},
      {"overlong leading junk", long_junk + "*00$GPC*11", {"$GPC*11"}, 1},
  };
  for (const auto& c : cases) {
    SentenceFramer f;
    Fed got = FeedAll(f, c.bytes);
    EXPECT_EQ(got.sentences, c.want) << c.name;
    EXPECT_EQ(got.discarded, c.discarded) << c.name;
  }
}

TEST(SentenceFramerTest, ReportsWhileChecksumIsAwaited) {
  SentenceFramer f;
  // Before the '*' no checksum is awaited. After it the flag stays set through the first checksum
  // byte, and the second byte ends the sentence and clears it.
  FeedAll(f, "$GPA,1");
  EXPECT_FALSE(f.AwaitingChecksum());
  f.Feed('*');
  EXPECT_TRUE(f.AwaitingChecksum());
  f.Feed('1');
  EXPECT_TRUE(f.AwaitingChecksum());
  EXPECT_EQ(f.Feed('2'), SentenceFramer::Outcome::kSentence);
  EXPECT_FALSE(f.AwaitingChecksum());
}

TEST(SentenceFramerTest, TextStaysBoundedOnEndlessGarbage) {
  SentenceFramer f;
  for (int i = 0; i < 100000; ++i) {
    f.Feed(static_cast<char>('a' + i % 26));
    // 100000 bytes with no '$' or '*' must never let Text() grow past kMaxTextLength + 2.
    ASSERT_LE(f.Text().size(), SentenceFramer::kMaxTextLength + 2);
  }
}

}  // namespace
}  // namespace quarion::hal::ccutcpclient
