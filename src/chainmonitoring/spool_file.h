// File operations behind the spool files: exclusive creation of temporary files, complete writes,
// and the move (or, across file systems, copy) of a finished file over the spool file.
//
// The spool file is only ever replaced by a complete file: a failed write, close or copy leaves
// the previous spool file as it was, and the temporary file is removed whatever fails. Stateless
// functions; thread-safe (each call uses its own files).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace quarion::chainmonitoring::internal {

// The directory for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::string TempDirectory();

// An open file that this process has just created.
struct CreatedFile {
  int fd = -1;
  std::string path;
};

// Creates a new file named `prefix` followed by a random decimal number in `dir`, exclusively
// (never an existing file, never through a symbolic link), with `mode` before the file-creation
// mask, open for reading and writing. Errors carry the system's reason.
util::Result<CreatedFile> CreateExclusiveFile(const std::string& dir, std::string_view prefix,
                                              mode_t mode);

// Puts the file `src` in place of `dst`: rename when possible, else copy it into a new file next
// to `dst` (mode 0666 before the file-creation mask) and rename that over `dst`, so a link at
// `dst` is replaced, not followed, and `dst` never shows a partial copy. `src` is removed in
// every case, also when the move fails.
util::Error MoveOrCopyFile(const std::string& src, const std::string& dst);

// Writes all of `data` to the file and closes it (also on failure); a failed write or close is
// an error.
util::Error WriteAndClose(const CreatedFile& file, std::string_view data);

}  // namespace quarion::chainmonitoring::internal
