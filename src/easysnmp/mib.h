// Resolution of MIB names ("MODULE::symbol") to numeric OIDs through the MIB module
// "STADLER-IM-MIB", loaded from a directory by net-snmp's MIB parser. The parser's own
// diagnostics (duplicate imported symbols, imported modules not found, modules replaced by a file
// found later, syntax errors) are switched on; they are records of the package logger (field
// "package" = "snmp"), never text of their own on standard error.
//
// Thread-safety: LoadOIDs may be called from any thread; calls are serialised on the package's
// library lock, and each call starts from an empty MIB tree.
#pragma once

#include <string>
#include <vector>

#include "easysnmp/value.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::easysnmp {

// Where the train computer has its MIB modules installed.
inline constexpr const char* kDefaultMIBDirectory = "/usr/share/snmp/mibs";
// The module that defines the TCMS's variables.
inline constexpr const char* kStadlerModule = "STADLER-IM-MIB";

// Sentinel: a requested name is not in the loaded tree.
extern const util::Error kErrNotAllSymbolsFound;  // "not all symbols found"

// Loads "STADLER-IM-MIB" from `mib_directory` and finds every requested name in the loaded tree.
// The result is in the tree's visiting order (not the request order), OIDs written with dots and
// without the ".0" instance. Errors: "failed to load STADLER-IM-MIB.mib: <cause>" (logged at
// error level) when the module cannot be loaded; kErrNotAllSymbolsFound when a name is missing.
util::Result<std::vector<SymbolOID>> LoadOIDs(const std::vector<std::string>& symbols,
                                              const std::string& mib_directory = kDefaultMIBDirectory);

}  // namespace quarion::easysnmp
