// Feeds arbitrary bytes to the frame decoder as if a server had sent them: build the message,
// decode its properties and body, print it, and write it again. Any status is fine; a crash, a
// read past the bytes or a leak is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ems/message.h"
#include "msg/msg.h"
#include "wire/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return 0;
  // The last byte chooses whether decoded texts point into the frame or are copied.
  ems::_emsMsg_useWireReference((data[size - 1] & 1) != 0);
  emsMsg m = nullptr;
  if (emsMsg_CreateFromBytes(&m, data, static_cast<ems_int>(size)) != EMS_OK) return 0;
  ems::_emsMsg_liftProperties(m);
  ems::_emsMsg_liftBody(m);
  char text[2048];
  emsMsg_PrintToBuffer(m, text, sizeof text);
  emsMsgEnum names = nullptr;
  if (emsMsg_GetPropertyNames(m, &names) == EMS_OK) {
    const char* name;
    while (emsMsgEnum_GetNextName(names, &name) == EMS_OK) {
      const char* value;
      emsMsg_GetStringProperty(m, name, &value);
    }
    emsMsgEnum_Destroy(names);
  }
  const char* body_text;
  emsTextMsg_GetText(m, &body_text);
  if (emsMsg_MakeWriteable(m) == EMS_OK) {
    emsMsg copy = nullptr;
    if (emsMsg_CreateCopy(m, &copy) == EMS_OK) emsMsg_Destroy(copy);
  }
  emsMsg_Destroy(m);
  return 0;
}
