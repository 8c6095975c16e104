// Feeds arbitrary bytes to the master-data reader: the first line as a file name to identify, the
// rest (or, without a line break, the whole input) as the XML of a master-data file to decode. Any outcome is fine as long as it is an
// error value or records; a crash, a sanitizer report or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "masterdata/masterdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  (void)quarion::masterdata::Identify("/masterdata", input.substr(0, line_end));
  auto records = quarion::masterdata::DecodeRSIData(line_end == std::string::npos ? input : input.substr(line_end + 1));
  if (records.ok()) (void)quarion::masterdata::ToString(*records);
  return 0;
}
