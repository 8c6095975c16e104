// The EMS messaging client: the flat API in one include.
//
// Every operation is named `ems` + object + `_` + operation and returns an `ems_status` (0 is
// success). A failing operation records its text and function names in the calling thread's error
// context (ems/error_context.h). Objects are reference-counted handles (ems/types.h).
#ifndef EMS_EMS_H_
#define EMS_EMS_H_

#include "ems/connection.h"
#include "ems/error_context.h"
#include "ems/library.h"
#include "ems/status.h"
#include "ems/types.h"

#endif  // EMS_EMS_H_
