// The package logger of the DIO2 receiver (field "hal" = "dio2"). Thread-safe.
#pragma once

#include "logging/logging.h"

namespace quarion::dio2 {

inline const logging::Entry& PackageLogger() {
  static const logging::Entry logger = logging::Entry().WithField("hal", "dio2");
  return logger;
}

}  // namespace quarion::dio2
