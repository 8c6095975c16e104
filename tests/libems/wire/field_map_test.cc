// Map fields and properties by name, at every size of map (a few fields, more than are held in the
// map itself, enough to be indexed): a later field of the same name replaces the earlier one and
// keeps its place, and names compare as C strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/msg.h"
#include "msg_test_util.h"
#include "wire/byte_order.h"

namespace ems::testing {
namespace {

// A received map message whose body holds `fields` (name, string value) in this order.
Bytes MapFrame(const std::vector<std::pair<std::string, std::string>>& fields) {
  Bytes body;
  auto put_string = [&](const std::string& s) {
    EXPECT_LT(s.size(), 127u);
    body.push_back(static_cast<uint8_t>(s.size() + 1));
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  };
  for (const auto& [name, value] : fields) {
    put_string(name);
    body.push_back(0x09);
    put_string(value);
  }
  Bytes f = {0, 0, 0, 0, 0x99, 0x55, 0xEE, 0xAA, 0x05, 0, 0, 0, 0, 0x16, 0x00, 0x06, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18};
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(body.size() >> shift));
  f.insert(f.end(), body.begin(), body.end());
  _ems_set_int(f.data(), static_cast<uint32_t>(f.size()));
  return f;
}

std::vector<std::string> Names(emsMsg m) {
  std::vector<std::string> out;
  emsMsgEnum names = nullptr;
  EXPECT_EQ(emsMapMsg_GetMapNames(m, &names), EMS_OK);
  const char* name = nullptr;
  while (emsMsgEnum_GetNextName(names, &name) == EMS_OK) out.emplace_back(name);
  emsMsgEnum_Destroy(names);
  return out;
}

std::string Value(emsMsg m, const char* name) {
  const char* v = nullptr;
  EXPECT_EQ(emsMapMsg_GetString(m, name, &v), EMS_OK) << name;
  return v == nullptr ? std::string("<null>") : std::string(v);
}

class FieldMap : public ::testing::TestWithParam<int> {};

TEST_P(FieldMap, ReceivedDuplicateReplacesTheEarlierFieldInPlace) {
  const int n = GetParam();
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> expected_names;
  for (int i = 0; i < n; ++i) {
    fields.emplace_back("f" + std::to_string(i), "v" + std::to_string(i));
    expected_names.push_back("f" + std::to_string(i));
  }
  fields.emplace_back("f1", "again");
  fields.emplace_back("f" + std::to_string(n - 1), "last");
  for (bool wire_references : {true, false}) {
    SCOPED_TRACE(wire_references);
    _emsMsg_useWireReference(wire_references);
    auto m = Read(MapFrame(fields));
    ASSERT_TRUE(m);
    EXPECT_EQ(Value(m.get(), "f0"), "v0");
    EXPECT_EQ(Value(m.get(), "f1"), "again");
    EXPECT_EQ(Value(m.get(), ("f" + std::to_string(n - 1)).c_str()), "last");
    EXPECT_EQ(Names(m.get()), expected_names);
    const char* v = nullptr;
    EXPECT_EQ(emsMapMsg_GetString(m.get(), "f", &v), EMS_NOT_FOUND);
    EXPECT_EQ(emsMapMsg_GetString(m.get(), ("f" + std::to_string(n)).c_str(), &v), EMS_NOT_FOUND);
    // Made writable, the received fields can be replaced again; the frame carries each name once.
    ASSERT_EQ(emsMsg_MakeWriteable(m.get()), EMS_OK);
    ASSERT_EQ(emsMapMsg_SetString(m.get(), "f0", "new"), EMS_OK);
    auto again = RoundTrip(m.get());
    EXPECT_EQ(Value(again.get(), "f0"), "new");
    EXPECT_EQ(Value(again.get(), "f1"), "again");
    EXPECT_EQ(Names(again.get()), expected_names);
  }
  _emsMsg_useWireReference(true);
}

TEST_P(FieldMap, SetterReplacesTheFieldInPlace) {
  const int n = GetParam();
  emsMsg m = nullptr;
  ASSERT_EQ(emsMapMsg_Create(&m), EMS_OK);
  MsgPtr owned(m);
  std::vector<std::string> expected_names;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(emsMapMsg_SetString(m, name.c_str(), "first"), EMS_OK);
    expected_names.push_back(name);
  }
  for (int i = 0; i < n; i += 2) ASSERT_EQ(emsMapMsg_SetBoolean(m, ("f" + std::to_string(i)).c_str(), EMS_TRUE), EMS_OK);
  EXPECT_EQ(Names(m), expected_names);
  auto back = RoundTrip(m);
  EXPECT_EQ(Names(back.get()), expected_names);
  for (int i = 0; i < n; ++i) {
    emsMsgField f;
    ASSERT_EQ(emsMapMsg_GetField(back.get(), ("f" + std::to_string(i)).c_str(), &f), EMS_OK);
    EXPECT_EQ(f.type, i % 2 == 0 ? EMS_BOOL : EMS_UTF8) << i;
  }
}

// 3 fields are held in the map itself, 12 pass that, 40 are looked up through an index.
INSTANTIATE_TEST_SUITE_P(Sizes, FieldMap, ::testing::Values(3, 12, 40));

TEST(FieldNames, CompareAsCStrings) {
  // A received name whose bytes hold a NUL before the last one is the text up to that NUL: "a\0b"
  // and "a" name the same field, and the later replaces the earlier.
  auto m = Read(MapFrame({{std::string("a\0b", 3), "1"}, {"x", "2"}, {"a", "3"}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(Value(m.get(), "a"), "3");
  EXPECT_EQ(Names(m.get()), (std::vector<std::string>{"a", "x"}));
  // A name that is a prefix of another, or the other way round, is another field.
  auto p = Read(MapFrame({{"state", "1"}, {"stateName", "2"}}));
  EXPECT_EQ(Value(p.get(), "state"), "1");
  EXPECT_EQ(Value(p.get(), "stateName"), "2");
  const char* v = nullptr;
  EXPECT_EQ(emsMapMsg_GetString(p.get(), "stat", &v), EMS_NOT_FOUND);
  EXPECT_EQ(emsMapMsg_GetString(p.get(), "stateNames", &v), EMS_NOT_FOUND);
  EXPECT_EQ(emsMapMsg_GetString(p.get(), "", &v), EMS_NOT_FOUND);
}

TEST(FieldNames, ReceivedDeliveryCountPropertyIsTheHeaders) {
  // Every received message carries the property JMSXDeliveryCount; it survives a copy and a
  // replacement by the application once the message is writable.
  auto m = Read(MapFrame({{"k", "v"}}));
  ems_int count = 0;
  ASSERT_EQ(emsMsg_GetIntProperty(m.get(), "JMSXDeliveryCount", &count), EMS_OK);
  EXPECT_EQ(count, 1);
  emsMsg copy = nullptr;
  ASSERT_EQ(emsMsg_CreateCopy(m.get(), &copy), EMS_OK);
  MsgPtr owned(copy);
  ASSERT_EQ(emsMsg_GetIntProperty(copy, "JMSXDeliveryCount", &count), EMS_OK);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(emsMsg_MakeWriteable(m.get()), EMS_OK);
  ASSERT_EQ(emsMsg_SetIntProperty(m.get(), "JMSXDeliveryCount", 7), EMS_OK);
  ASSERT_EQ(emsMsg_GetIntProperty(m.get(), "JMSXDeliveryCount", &count), EMS_OK);
  EXPECT_EQ(count, 7);
}

}  // namespace
}  // namespace ems::testing
