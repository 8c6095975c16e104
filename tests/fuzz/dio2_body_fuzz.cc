// Feeds arbitrary bytes to the DIO2 body decoder as if a device had PUT them: decode, print and
// convert the message. A refusal is fine; a crash, a read past the bytes, undefined behaviour (a
// wrapped time or integer) or a leak is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hal/dio2/message.h"
#include "logging/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quarion::logging::SetLevelForTesting(quarion::logging::Level::kError, true);
    return true;
  }();
  (void)quiet;
  auto message = quarion::dio2::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message.ok()) return 0;
  (void)message->String();
  quarion::dio2::Conversion converted = quarion::dio2::ConvertMessage(*message);
  for (const auto& m : converted.doors_locked) (void)m.String();
  for (const auto& m : converted.near_stop) (void)m.String();
  return 0;
}
