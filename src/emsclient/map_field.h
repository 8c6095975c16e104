// MapField is one field of an EMS map message: a name and a value. A text value is sent as a
// string field and a boolean value as a boolean field; a field with any other value (an absent one
// included) is left out of the map message without an error. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quarion::emsclient {

using MapValue = std::variant<std::monostate, std::string, bool, int64_t, double>;

struct MapField {
  std::string name = {};
  MapValue value = {};

  bool operator==(const MapField&) const = default;
};

}  // namespace quarion::emsclient
