/*
 * Formats Values for logs. It also provides two small helpers: a comparison of OID texts that
 * ignores one leading dot, and a merge of subscription name lists that keeps their order.
 */
#include "easysnmp/value.h"

#include <algorithm>

namespace quarion::easysnmp {

std::string ToString(const Value& v) {
  // The type appears as its number, so a string value shows Type:1.
  return "{Symbol:" + v.symbol + " OID:" + v.oid + " Type:" + std::to_string(static_cast<int>(v.type)) +
         " StringValue:" + v.string_value + " NumberValue:" + std::to_string(v.number_value) + "}";
}

std::string ToString(const std::vector<Value>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += " ";
    out += ToString(values[i]);
  }
  return out + "]";
}

namespace {
std::string_view WithoutPrefix(std::string_view s) {
  // A lone "." is kept as it is, so "." does not equal an empty string.
  if (s.size() > 1 && s.front() == '.') s.remove_prefix(1);
  return s;
}
}  // namespace

bool AreEqualExceptPrefix(const std::string& a, const std::string& b) {
  return WithoutPrefix(a) == WithoutPrefix(b);
}

std::vector<std::string> GetUniqueSymbols(const std::vector<std::vector<std::string>>& symbol_lists) {
  std::vector<std::string> out;
  for (const auto& list : symbol_lists) {
    for (const auto& s : list) {
      // A linear search keeps the order of first appearance; the time grows with the square of the
      // total name count.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

}  // namespace quarion::easysnmp
