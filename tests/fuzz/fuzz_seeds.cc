// Writes the seed corpus of the frame fuzzer into the folder given: the golden frames of the wire
// tests and frames of every body and value type made with the library itself.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ems/message.h"
#include "msg/msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the bytes as one file named `name` under `dir`. If the file cannot be opened, the reason
// is printed and the whole run stops with status 1.
void Save(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Turns `m` into its wire bytes and copies them into a vector. It then frees the returned buffer
// with std::free and destroys `m`, so the caller must not use the handle afterwards. A failed
// conversion ends the program with status 1.
Bytes Frame(emsMsg m) {
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  if (ems::_emsMsg_getAsBytes(m, &bytes, &size) != EMS_OK) std::exit(1);
  Bytes out(bytes, bytes + size);
  std::free(bytes);
  emsMsg_Destroy(m);
  return out;
}

}  // namespace

// Takes exactly one argument, the output folder. Any other count prints the usage line and returns
// 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // These three seeds are fixed byte sequences, saved as they stand. Every later seed is built
  // with the library, so it follows the library's own encoding.
  Save(dir, "text_ok", {0x00, 0x00, 0x00, 0x35, 0x99, 0x55, 0xEE, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00,
                        0x1C, 0x04, 0x01, 0x00, 0x05, 0x02, 0x00, 0x09, 0x02, 0x03, 0x61, 0x00, 0x03, 0x62, 0x00,
                        0x00, 0x3F, 0x02, 0x00, 0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18,
                        0x00, 0x00, 0x00, 0x04, 0x03, 0x4F, 0x4B, 0x00});
  Save(dir, "reply", {0x00, 0x00, 0x00, 0x0D, 0x99, 0x55, 0xEE, 0xAA, 0x0A, 0x00, 0x00, 0x00, 0x01});
  Save(dir, "flow", {0x00, 0x00, 0x00, 0x09, 0x99, 0x55, 0xEE, 0xAA, 0x1F});

  // `m` is reused for each message: Frame destroys the message, so each Create call fills a fresh
  // handle.
  emsMsg m = nullptr;
  emsMapMsg_Create(&m);
  emsMapMsg_SetString(m, "rollingStockNumber", "2601");
  emsMapMsg_SetBoolean(m, "stateValidity", EMS_TRUE);
  emsMsg_SetStringProperty(m, "JMS_EMS_MSG_TRACE", "body");
  emsMsg_SetLongProperty(m, "n", 5);
  Save(dir, "map", Frame(m));

  emsTextMsg_Create(&m);
  // A 300-character body, set together with the compress property.
  emsTextMsg_SetText(m, std::string(300, 'x').c_str());
  emsMsg_SetBooleanProperty(m, "JMS_EMS_COMPRESS", EMS_TRUE);
  Save(dir, "text_long", Frame(m));

  // Gets one element per scalar tag, each holding 7, then a short array, a double array and a
  // nested map message.
  emsMsgRecord* typed = nullptr;
  const int16_t shorts[] = {1, 2};
  const double doubles[] = {1.5};
  ems::_emsMsg_createWithType(&typed, ems::kFrameStreamMsg);
  for (uint8_t tag : {ems::kTagBoolean, ems::kTagByte, ems::kTagChar, ems::kTagShort, ems::kTagInt, ems::kTagLong}) {
    ems::_emsMsgPOF* e = ems::_emsMsgPOF_create();
    ems::_emsMsgPOF_setScalar(e, tag, 7);
    ems::_emsStreamMsg_addElement(typed, e);
  }
  ems::_emsMsgPOF* e = ems::_emsMsgPOF_create();
  ems::_emsMsgPOF_setArray(e, ems::kTagShortArray, shorts, 2);
  ems::_emsStreamMsg_addElement(typed, e);
  e = ems::_emsMsgPOF_create();
  ems::_emsMsgPOF_setArray(e, ems::kTagDoubleArray, doubles, 1);
  ems::_emsStreamMsg_addElement(typed, e);
  emsMsg inner = nullptr;
  emsMapMsg_Create(&inner);
  emsMapMsg_SetString(inner, "k", "v");
  e = ems::_emsMsgPOF_create();
  ems::_emsMsgPOF_setMessage(e, ems::kTagMapMsg, inner);
  ems::_emsStreamMsg_addElement(typed, e);
  Save(dir, "stream", Frame(typed));

  ems::_emsMsg_createWithType(&typed, ems::kFrameBytesMsg);
  ems::_emsBytesMsg_writeBytes(typed, "\x01\x02\x03", 3);
  Save(dir, "bytes", Frame(typed));

  // Created from numeric arguments, used as they stand, plus two properties.
  ems::_emsMsg_createWithTypeRidPriority(&typed, 12, 3, 9);
  emsMsg_SetStringProperty(typed, "user", "u");
  emsMsg_SetIntProperty(typed, "version", 3);
  Save(dir, "login", Frame(typed));
  return 0;
}
