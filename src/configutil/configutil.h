// The configuration name of this train, derived from its rolling-stock type; it selects the
// built-in per-type defaults. Thread-safe.
#pragma once

#include <string>

namespace quarion::configutil {

// The first of WQX -> FLIRT, KVO -> KVO, RNU -> RNU, TASP -> TASP (tried in this order) that
// occurs in `rsu_type` (upper-cased) gives the name; else the type with blanks made "_".
std::string ConfigNameForType(const std::string& rsu_type);

// ConfigNameForType of the train's HUVA_RSU_TYPE (fatal when unset).
std::string GetConfigRollingStockType();

}  // namespace quarion::configutil
