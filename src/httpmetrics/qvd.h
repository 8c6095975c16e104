// Signal directions as seen from the rolling stock, used as the first part of metric titles
// ("FromRS_DIO2"). Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quarion::httpmetrics::qvd {

enum class Prefix { kFromRS = 0, kToRS = 1, kFromHUVA = 2, kToHUVA = 3 };

// "FromRS", "ToRS", "FromHUVA", "ToHUVA".
inline std::string_view String(Prefix p) {
  switch (p) {
    case Prefix::kFromRS: return "FromRS";
    case Prefix::kToRS: return "ToRS";
    case Prefix::kFromHUVA: return "FromHUVA";
    case Prefix::kToHUVA: return "ToHUVA";
  }
  return "";
}

// The prefix's text and the names joined by "_": GetName(kFromRS, {"DIO2"}) is "FromRS_DIO2".
inline std::string GetName(Prefix p, std::initializer_list<std::string_view> names) {
  std::string out(String(p));
  for (auto n : names) {
    out += "_";
    out += n;
  }
  return out;
}

}  // namespace quarion::httpmetrics::qvd
