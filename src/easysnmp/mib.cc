#include "easysnmp/mib.h"

#include <algorithm>
#include <filesystem>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "easysnmp/library.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "logging/logging.h"

namespace quarion::easysnmp {

const util::Error kErrNotAllSymbolsFound = util::Error::New("not all symbols found");

namespace {

// Visits `node`, its children and its later peers; `prefix` is the OID of the node's parent.
void Visit(struct tree* node, std::string prefix, const std::vector<std::string>& wanted,
           std::vector<SymbolOID>& found) {
  for (; node != nullptr; node = node->next_peer) {
    std::string oid = prefix.empty() ? std::to_string(node->subid) : prefix + "." + std::to_string(node->subid);
    std::string name = node->label ? node->label : "";
    if (node->modid >= 0) {
      char buf[256];
      std::string module = module_name(node->modid, buf);
      // module_name writes "#<id>" for a node that no loaded module defines.
      if (!module.empty() && module[0] != '#') name = module + "::" + name;
    }
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) found.push_back({name, oid});
    Visit(node->child_list, oid, wanted, found);
  }
}

}  // namespace

util::Result<std::vector<SymbolOID>> LoadOIDs(const std::vector<std::string>& symbols,
                                              const std::string& mib_directory) {
  std::lock_guard lock(internal::LibraryLock());
  internal::InitLibraryLocked();
  // A fresh tree from this directory only: nothing of an earlier load is seen.
  shutdown_mib();
  netsnmp_set_mib_directory(mib_directory.c_str());
#if defined(__SANITIZE_ADDRESS__)
  // The library drops a table of its own at every re-initialisation; the service loads once.
  __lsan_disable();
#endif
  netsnmp_init_mib();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 1);

  util::Error cause;
  std::error_code ec;
  if (!std::filesystem::is_directory(mib_directory, ec)) {
    cause = util::Error::New("MIB directory " + mib_directory + " does not exist");
  } else {
    read_module(kStadlerModule);
    // read_module returns the tree head whatever happened; only the module list tells.
    if (which_module(kStadlerModule) == -1) {
      cause = util::Error::New(std::string("module ") + kStadlerModule + " not found in " + mib_directory);
    }
  }
  if (cause) return logging::WrapAndLogError(cause, "failed to load STADLER-IM-MIB.mib");

  std::vector<SymbolOID> found;
  Visit(get_tree_head(), "", symbols, found);
  if (found.size() != symbols.size()) return kErrNotAllSymbolsFound;
  return found;
}

}  // namespace quarion::easysnmp
