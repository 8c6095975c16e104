/*
 * Checks that emsStatus_GetText gives each status code its fixed text. Named codes without an
 * entry, unused codes and every value outside 0 to 255, negatives included, must all give "Unknown
 * error code". No code in that range may give null or an empty string. The expected texts are
 * spelled exactly as the library returns them, including irregular capitals such as "Invalid
 * Protocol" and "Producer Failed".
 */
#include <gtest/gtest.h>

#include <string>

#include "ems/status.h"

namespace {

struct Case {
  ems_status code;
  const char* text;
};

TEST(StatusText, TableTexts) {
  const Case cases[] = {
      {EMS_OK, "OK"},
      {EMS_ILLEGAL_STATE, "Illegal state"},
      {8, "Invalid message format"},
      {EMS_MSG_NOT_WRITEABLE, "Message not writable"},
      {14, "Invalid server"},
      {EMS_INVALID_PROTOCOL, "Invalid Protocol"},
      {16, "Protocol unsupported"},
      {EMS_NO_MEMORY, "No memory"},
      {EMS_INVALID_ARG, "Invalid argument"},
      {EMS_NOT_FOUND, "Not found"},
      {EMS_INVALID_MSG, "Invalid message"},
      {EMS_PRODUCER_FAILED, "Producer Failed"},
      {EMS_TIMEOUT, "Timeout"},
      {EMS_INTR, "Function interrupted"},
      {EMS_SOCKET_LIMIT, "File descriptor limit"},
      {EMS_OS_ERROR, "OS error"},
      {EMS_TRANSACTION_RETRY, "Transient transaction failure, retry commit"},
      {EMS_INVALID_PROXY_USER, "Proxy authentication required"},
      {EMS_INVALID_CERT_NOT_YET, "Invalid certificate: certificate not yet valid"},
      {EMS_NOT_ENOUGH_RANDOM, "Not enough random data"},
      {EMS_NOT_INITIALIZED, "Not initialized"},
      {EMS_INVALID_DISPATCHER, "Invalid dispatcher"},
      {EMS_NOT_IMPLEMENTED, "Not implemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(emsStatus_GetText(c.code)), c.text) << "code " << c.code;
  }
}

TEST(StatusText, CodesWithoutTextAreUnknown) {
  // Unused codes, and named codes that carry no text of their own.
  const ems_status codes[] = {25,  26,  29,  34,  EMS_INVALID_QUEUE_GROUP, EMS_INVALID_IO_CONDITION,
                              EMS_INVALID_CRL_DATA, EMS_CRL_OFF, EMS_EMPTY_CRL, EMS_NO_MEMORY_FOR_OBJECT,
                              EMS_UFO_CONNECTION_FAILURE, 254};
  for (ems_status code : codes) {
    EXPECT_STREQ(emsStatus_GetText(code), "Unknown error code") << "code " << code;
  }
}

// Values past either end of the table, down to INT32_MIN, must be range-checked before any lookup
// and still give the unknown text.
TEST(StatusText, CodesOutsideTheTableAreUnknownAndSafe) {
  const ems_status codes[] = {256, 257, 100000, INT32_MAX, -1, -255, INT32_MIN};
  for (ems_status code : codes) {
    EXPECT_STREQ(emsStatus_GetText(code), "Unknown error code") << "code " << code;
  }
}

// Walks every code from 0 to 255, so a gap in the table shows up as null or empty text.
TEST(StatusText, EveryCodeHasAText) {
  for (ems_status code = 0; code < 256; ++code) {
    const char* text = emsStatus_GetText(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::string(text).size(), 0u);
  }
}

}  // namespace
