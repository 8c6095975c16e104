// Text table of the status codes. Codes without a text of their own (including some that have a
// name) read "Unknown error code"; the table is indexed by the code and every look-up is
// bounds-checked first, so no code (negative or above 255) reads outside it.
#include "ems/status.h"

#include <array>
#include <string_view>

namespace ems {
namespace {

// A string literal with static storage, so the returned pointer stays valid for the whole process
// and must not be freed.
constexpr const char* kUnknown = "Unknown error code";

// Built at compile time. Value-initialising with {} leaves every slot not assigned below as null;
// for example, codes 25, 26, 29 and 34 stay null.
constexpr std::array<const char*, 256> MakeTable() {
  std::array<const char*, 256> t{};
  // Each text sits at the index equal to its status code.
  t[0] = "OK";
  t[1] = "Illegal state";
  t[2] = "Invalid client ID";
  t[3] = "Invalid destination";
  t[4] = "Invalid selector";
  t[5] = "Exception";
  t[6] = "Security exception";
  t[7] = "Message EOF";
  t[8] = "Invalid message format";
  t[9] = "Message not readable";
  t[10] = "Message not writable";
  t[11] = "Server not connected";
  t[12] = "Version mismatch";
  t[13] = "Subject collision";
  t[14] = "Invalid server";
  t[15] = "Invalid Protocol";
  t[16] = "Protocol unsupported";
  t[17] = "Invalid hostname";
  t[18] = "Invalid port";
  t[19] = "No memory";
  t[20] = "Invalid argument";
  t[21] = "Server limit";
  t[22] = "Duplicate message detected";
  t[23] = "Disconnected from the server";
  t[24] = "Reconnecting to the server";
  t[27] = "Not permitted";
  t[28] = "Server reconnected";
  t[30] = "Invalid name";
  t[31] = "Invalid type";
  t[32] = "Invalid size";
  t[33] = "Invalid count";
  t[35] = "Not found";
  t[36] = "ID in use";
  t[37] = "ID conflict";
  t[38] = "Conversion failed";
  t[42] = "Invalid message";
  t[43] = "Invalid field";
  t[44] = "Invalid instance";
  t[45] = "Corrupt message";
  t[47] = "Producer Failed";
  t[50] = "Timeout";
  t[51] = "Function interrupted";
  t[52] = "Destination limit exceeded";
  t[53] = "Memory limit exceeded";
  t[54] = "User interrupt";
  t[64] = "Invalid time interval";
  t[65] = "Invalid IO source";
  t[67] = "File descriptor limit";
  t[68] = "OS error";
  t[69] = "Would block";
  t[70] = "Insufficient buffer";
  t[71] = "EOF";
  t[72] = "Invalid file";
  t[73] = "File not found";
  t[74] = "IO failed";
  t[80] = "Not file owner";
  t[91] = "Already exists";
  t[100] = "Invalid connection";
  t[101] = "Invalid session";
  t[102] = "Invalid consumer";
  t[103] = "Invalid producer";
  t[104] = "Invalid user";
  t[105] = "Invalid group";
  t[106] = "Transaction failed";
  t[107] = "Transaction rollback";
  t[108] = "Transient transaction failure, retry commit";
  t[109] = "Invalid xa resource";
  t[110] = "FT server lacks transaction";
  t[120] = "LDAP error";
  t[121] = "Proxy authentication required";
  t[150] = "Invalid certificate";
  t[151] = "Invalid certificate: certificate not yet valid";
  t[152] = "Invalid certificate: certificate expired";
  t[153] = "Invalid certificate data or password";
  t[154] = "Algorithm error";
  t[155] = "SSL error";
  t[156] = "Invalid private key or password";
  t[157] = "Invalid encoding";
  t[158] = "Not enough random data";
  t[200] = "Not initialized";
  t[201] = "Initialization failed";
  t[202] = "Conflicting arguments";
  t[210] = "Service not found";
  t[211] = "Invalid callback";
  t[212] = "Invalid queue";
  t[213] = "Invalid event";
  t[214] = "Invalid subject";
  t[215] = "Invalid dispatcher";
  // Errors of a hosting virtual machine; this client never produces them.
  t[230] = "Java VM exception";
  t[231] = "Java VM error";
  t[232] = "Java VM thread detached";
  t[233] = "Java VM version error";
  t[234] = "Java VM already exists";
  t[235] = "Java VM invalid argument";
  t[236] = "Java VM out of memory";
  t[255] = "Not implemented";
  return t;
}

// constexpr makes this constant data with no start-up code, so it is ready even during other
// units' static initialisation and can be read from any thread without a lock.
constexpr std::array<const char*, 256> kTexts = MakeTable();

}  // namespace
}  // namespace ems

// Declared extern "C" so C callers reach it by its plain name.
extern "C" const char* emsStatus_GetText(ems_status status) {
  // With 256 slots, 255 ("Not implemented") is the highest code that is read; 256 and -5 both
  // return kUnknown before any indexing.
  if (status < 0 || status >= static_cast<ems_status>(ems::kTexts.size())) return ems::kUnknown;
  const char* text = ems::kTexts[static_cast<size_t>(status)];
  // An empty slot, such as code 34 between "Invalid count" and "Not found", also reads kUnknown.
  return text != nullptr ? text : ems::kUnknown;
}
