// The values that one SNMP GET hands to the subscribers, and the small pure helpers around them.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarion::easysnmp {

// What an agent's variable was turned into.
enum class ValueType : int {
  kUnsupported = 0,  // any type but the two below (counters, time ticks, no-such-object, ...)
  kString = 1,       // OCTET STRING
  kNumber = 2,       // INTEGER
};

struct Value {
  std::string symbol;  // full name ("MODULE::symbol"); empty until matched with a requested OID
  std::string oid;     // the OID text as the agent returned it (".1.3.6.1...")
  ValueType type = ValueType::kUnsupported;
  std::string string_value;
  int64_t number_value = 0;
};

// A name and the numeric OID it resolved to (after the load, extended by ".0").
struct SymbolOID {
  std::string symbol;
  std::string oid;
};

// "{Symbol:<s> OID:<o> Type:<n> StringValue:<s> NumberValue:<n>}".
std::string ToString(const Value& v);
// "[" the values' ToString joined with blanks "]".
std::string ToString(const std::vector<Value>& values);

// The same OID text, where one leading "." on either side is ignored when that text is longer
// than one character.
bool AreEqualExceptPrefix(const std::string& a, const std::string& b);

// The names of all subscriptions without repeats, in order of first appearance.
std::vector<std::string> GetUniqueSymbols(const std::vector<std::vector<std::string>>& symbol_lists);

}  // namespace quarion::easysnmp
