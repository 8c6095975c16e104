// Message properties through the exported API: setters, getters and the conversions between types.
#include <gtest/gtest.h>

#include <string>

#include "ems/error_context.h"
#include "msg/msg.h"
#include "msg_test_util.h"

namespace ems::testing {
namespace {

// Reads the last recorded error text through a fresh error context, and returns "" when the text
// pointer stays null. The getter's status is ignored.
std::string LastError() {
  emsErrorContext ctx = 0;
  EXPECT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
  const char* text = nullptr;
  emsErrorContext_GetLastErrorString(ctx, &text);
  return text == nullptr ? std::string() : std::string(text);
}

// The fixture builds a plain message with one property of each scalar kind, plus string properties
// holding a number, the word "EMS_TRUE", another word, and null.
class Properties : public ::testing::Test {
 protected:
  void SetUp() override {
    emsErrorContext ctx;
    ASSERT_EQ(emsErrorContext_Create(&ctx), EMS_OK);
    emsMsg m = nullptr;
    ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
    msg_.reset(m);
    ASSERT_EQ(emsMsg_SetBooleanProperty(m, "bool", EMS_TRUE), EMS_OK);
    ASSERT_EQ(emsMsg_SetByteProperty(m, "byte", -3), EMS_OK);
    ASSERT_EQ(emsMsg_SetShortProperty(m, "short", 1234), EMS_OK);
    ASSERT_EQ(emsMsg_SetIntProperty(m, "int", 7), EMS_OK);
    ASSERT_EQ(emsMsg_SetLongProperty(m, "long", 5000000000LL), EMS_OK);
    ASSERT_EQ(emsMsg_SetStringProperty(m, "num", "-42"), EMS_OK);
    // BooleanConversions expects this string to read as true, and the word "maybe" below to read
    // as false.
    ASSERT_EQ(emsMsg_SetStringProperty(m, "yes", "EMS_TRUE"), EMS_OK);
    ASSERT_EQ(emsMsg_SetStringProperty(m, "word", "maybe"), EMS_OK);
    // This null string reads back as a null text, and as bytes of size 0.
    ASSERT_EQ(emsMsg_SetStringProperty(m, "nothing", nullptr), EMS_OK);
    // Double and char get no exported setter here. Each goes in as a property object that is given
    // a name and a value and then passed to _emsMsg_setProperty.
    _emsMsgPOF* d = _emsMsgPOF_create();
    ASSERT_EQ(_emsMsgPOF_setName(d, "double"), EMS_OK);
    _emsMsgPOF_setDouble(d, 2.5);
    ASSERT_EQ(_emsMsg_setProperty(m, d), EMS_OK);
    _emsMsgPOF* c = _emsMsgPOF_create();
    ASSERT_EQ(_emsMsgPOF_setName(c, "char"), EMS_OK);
    _emsMsgPOF_setScalar(c, kTagChar, 'Z');
    ASSERT_EQ(_emsMsg_setProperty(m, c), EMS_OK);
    ASSERT_EQ(_emsMsg_setBytesProperty(m, "blob", "ab", 2, true), EMS_OK);
  }

  // The same checks hold on the writable message and on one read back from its frame.
  template <class Check>
  void Both(Check&& check) {
    // The check runs first on the writable message and then on the copy decoded by RoundTrip.
    check(msg_.get());
    auto back = RoundTrip(msg_.get());
    check(back.get());
  }

  MsgPtr msg_;
};

TEST_F(Properties, BooleanConversions) {
  Both([](emsMsg m) {
    ems_bool b = EMS_FALSE;
    EXPECT_EQ(emsMsg_GetBooleanProperty(m, "bool", &b), EMS_OK);
    EXPECT_EQ(b, EMS_TRUE);
    EXPECT_EQ(emsMsg_GetBooleanProperty(m, "yes", &b), EMS_OK);
    EXPECT_EQ(b, EMS_TRUE);
    EXPECT_EQ(emsMsg_GetBooleanProperty(m, "word", &b), EMS_OK);
    EXPECT_EQ(b, EMS_FALSE);
    // An int property does not convert to boolean, although string properties do.
    EXPECT_EQ(emsMsg_GetBooleanProperty(m, "int", &b), EMS_CONVERSION_FAILED);
  });
}

TEST_F(Properties, IntegerConversions) {
  struct Case {
    const char* name;
    ems_status short_st, int_st, long_st;
    int64_t value;
  };
  // Conversion depends on the stored type, not the value. The int 7 fits a short yet fails as
  // short, while the long 5000000000 is above the int32 range and fails as both short and int. The
  // string "-42" parses at every width, and "word", bool, double and char fail at all three.
  const Case cases[] = {
      {"byte", EMS_OK, EMS_OK, EMS_OK, -3},
      {"short", EMS_OK, EMS_OK, EMS_OK, 1234},
      {"int", EMS_CONVERSION_FAILED, EMS_OK, EMS_OK, 7},
      {"long", EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, EMS_OK, 5000000000LL},
      {"num", EMS_OK, EMS_OK, EMS_OK, -42},
      {"word", EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, 0},
      {"bool", EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, 0},
      {"double", EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, 0},
      {"char", EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, EMS_CONVERSION_FAILED, 0},
  };
  Both([&](emsMsg m) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // These are left uninitialized and are compared only when the getter returned EMS_OK.
      ems_short s;
      ems_int i;
      ems_long l;
      EXPECT_EQ(emsMsg_GetShortProperty(m, c.name, &s), c.short_st);
      if (c.short_st == EMS_OK) {
        EXPECT_EQ(s, c.value);
      }
      EXPECT_EQ(emsMsg_GetIntProperty(m, c.name, &i), c.int_st);
      if (c.int_st == EMS_OK) {
        EXPECT_EQ(i, c.value);
      }
      EXPECT_EQ(emsMsg_GetLongProperty(m, c.name, &l), c.long_st);
      if (c.long_st == EMS_OK) {
        EXPECT_EQ(l, c.value);
      }
    }
  });
}

TEST_F(Properties, StringConversions) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Every scalar converts to text: the boolean gives "TRUE", the double 2.5 gives "2.500000", and
  // the null string stays null.
  const Case cases[] = {{"bool", "TRUE"}, {"byte", "-3"}, {"short", "1234"}, {"int", "7"}, {"long", "5000000000"},
                        {"double", "2.500000"}, {"char", "Z"}, {"num", "-42"}, {"nothing", nullptr}};
  Both([&](emsMsg m) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The non-null start value shows that the getter really writes null for "nothing" rather
      // than leaving the pointer untouched.
      const char* text = "sentinel";
      ASSERT_EQ(emsMsg_GetStringProperty(m, c.name, &text), EMS_OK);
      if (c.text == nullptr) {
        EXPECT_EQ(text, nullptr);
      } else {
        EXPECT_STREQ(text, c.text);
      }
    }
    const char* text;
    EXPECT_EQ(emsMsg_GetStringProperty(m, "blob", &text), EMS_CONVERSION_FAILED);
  });
}

// The same pointer comes back on the second call. This runs only on the writable message, not on a
// decoded copy.
TEST_F(Properties, StringOfAnIntIsCachedInTheRecord) {
  const char* first = nullptr;
  const char* second = nullptr;
  ASSERT_EQ(emsMsg_GetStringProperty(msg_.get(), "int", &first), EMS_OK);
  ASSERT_EQ(emsMsg_GetStringProperty(msg_.get(), "int", &second), EMS_OK);
  EXPECT_STREQ(first, "7");
  EXPECT_EQ(first, second);
}

TEST_F(Properties, ConversionFailureText) {
  ems_int i;
  ASSERT_EQ(emsMsg_GetIntProperty(msg_.get(), "double", &i), EMS_CONVERSION_FAILED);
  EXPECT_NE(LastError().find("Invalid conversion, Name='double'. Can not convert double to int value"), std::string::npos)
      << LastError();
  ems_bool b;
  ASSERT_EQ(emsMsg_GetBooleanProperty(msg_.get(), "char", &b), EMS_CONVERSION_FAILED);
  // In this boolean conversion text the char property's type is named "unknown".
  EXPECT_NE(LastError().find("Can not convert unknown to boolean value"), std::string::npos) << LastError();
}

TEST_F(Properties, BytesAndFieldView) {
  Both([](emsMsg m) {
    const void* bytes = nullptr;
    int32_t size = 0;
    ASSERT_EQ(_emsMsg_getBytesProperty(m, "blob", &bytes, &size), EMS_OK);
    ASSERT_EQ(size, 2);
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), 2), "ab");
    ASSERT_EQ(_emsMsg_getBytesProperty(m, "nothing", &bytes, &size), EMS_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(_emsMsg_getBytesProperty(m, "int", &bytes, &size), EMS_CONVERSION_FAILED);
    emsMsgField f;
    // The field view carries the type tag, the size in bytes (8 for a long) and the value in
    // data.longValue.
    ASSERT_EQ(emsMsg_GetProperty(m, "long", &f), EMS_OK);
    EXPECT_EQ(f.type, EMS_LONG);
    EXPECT_EQ(f.size, 8);
    EXPECT_EQ(f.data.longValue, 5000000000LL);
  });
}

TEST_F(Properties, ArgumentErrors) {
  ems_int i;
  EXPECT_EQ(emsMsg_SetIntProperty(msg_.get(), "", 1), EMS_INVALID_ARG);
  EXPECT_NE(LastError().find("Name can not be null or an empty string"), std::string::npos);
  EXPECT_EQ(emsMsg_SetIntProperty(msg_.get(), nullptr, 1), EMS_INVALID_ARG);
  EXPECT_EQ(emsMsg_GetIntProperty(msg_.get(), "int", nullptr), EMS_INVALID_ARG);
  EXPECT_NE(LastError().find("'value' parameter is a memory address location"), std::string::npos);
  // An absent property is not an error worth recording.
  EXPECT_EQ(emsMsg_GetIntProperty(msg_.get(), "absent", &i), EMS_NOT_FOUND);
  // The text is expected to be empty even though the call above recorded one, so the NOT_FOUND
  // path leaves no stale text.
  EXPECT_EQ(LastError(), "");
  EXPECT_EQ(emsMsg_SetIntProperty(nullptr, "x", 1), EMS_INVALID_MSG);
  // A stack record whose fingerprint is 0 is rejected with EMS_INVALID_MSG rather than being read.
  emsMsgRecord dead;
  dead.fingerprint = 0;
  EXPECT_EQ(emsMsg_GetIntProperty(&dead, "x", &i), EMS_INVALID_MSG);
}

TEST_F(Properties, ReplacingKeepsOneRecordAndNamesEnumerate) {
  // This overwrites int with 8. The enumeration below must still list "int" only once.
  ASSERT_EQ(emsMsg_SetIntProperty(msg_.get(), "int", 8), EMS_OK);
  ems_bool exists = EMS_FALSE;
  ASSERT_EQ(emsMsg_PropertyExists(msg_.get(), "int", &exists), EMS_OK);
  EXPECT_EQ(exists, EMS_TRUE);
  ASSERT_EQ(emsMsg_PropertyExists(msg_.get(), "absent", &exists), EMS_OK);
  EXPECT_EQ(exists, EMS_FALSE);
  emsMsgEnum names = nullptr;
  ASSERT_EQ(emsMsg_GetPropertyNames(msg_.get(), &names), EMS_OK);
  int count = 0;
  int ints = 0;
  const char* name;
  while (emsMsgEnum_GetNextName(names, &name) == EMS_OK) {
    ++count;
    if (std::string(name) == "int") ++ints;
  }
  emsMsgEnum_Destroy(names);
  // The 12 names are bool, byte, short, int, long, num, yes, word, nothing, double, char and blob.
  // There is no delivery count, because this message was never decoded.
  EXPECT_EQ(count, 12);
  EXPECT_EQ(ints, 1);
}

TEST(PropertyMap, ManyNamesStayReachable) {
  emsMsg m = nullptr;
  ASSERT_EQ(emsMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  // The second round overwrites all 200 names with i + 1, so p7 must read back 8.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      std::string name = "p" + std::to_string(i);
      ASSERT_EQ(emsMsg_SetIntProperty(m, name.c_str(), i + round), EMS_OK);
    }
  }
  auto back = RoundTrip(m);
  for (int i = 0; i < 200; ++i) {
    std::string name = "p" + std::to_string(i);
    ems_int v = -1;
    ASSERT_EQ(emsMsg_GetIntProperty(back.get(), name.c_str(), &v), EMS_OK);
    EXPECT_EQ(v, i + 1);
  }
  // The map is read directly: 200 names, each kept once even though it was set twice.
  EXPECT_EQ(back->props->size(), 201u);  // and JMSXDeliveryCount
}

}  // namespace
}  // namespace ems::testing
