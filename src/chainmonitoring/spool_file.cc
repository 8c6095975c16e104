/*
 * Creates temporary files under random names, writes them out completely and puts them over a
 * spool file. This is done by rename, or else by a copy into a hidden file beside the target that
 * is then renamed. CreateExclusiveFile and WriteAndClose produce the finished file; MoveOrCopyFile
 * places it and falls back to CopyOver, which reuses CreateExclusiveFile and WriteAll. Every
 * failure becomes an error that names the operation, the path and the strerror text.
 */
#include "chainmonitoring/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "util/format.h"

namespace quarion::chainmonitoring::internal {

namespace {

util::Error Errno(const char* what, const std::string& path, int err) {
  return util::Error::New(util::Sprintf("%s %s: %s", what, path.c_str(), std::strerror(err)));
}

// One generator per thread, seeded once from random_device, so concurrent callers need no lock.
uint32_t RandomNumber() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// Gives the directory that the copy is placed in beside the target. For example, "a/b" gives "a",
// "/b" gives "/" and "b" gives ".".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops because write may store only part of the data. EINTR retries, and a zero-byte write
// becomes EIO so the loop cannot spin forever.
util::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path, errno);
    }
    if (n == 0) return Errno("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies `src` (open for reading) into a new file next to `dst` and renames it over `dst`.
util::Error CopyOver(int src_fd, const std::string& src, const std::string& dst) {
  // A dot name: the Check_MK agent does not collect hidden files from its spool directory.
  auto created = CreateExclusiveFile(DirName(dst), "." + BaseName(dst) + ".", 0666);
  if (!created.ok()) return created.error();
  const std::string tmp = created->path;
  util::Error err;
  char buf[64 * 1024];
  // Copies in 64 KiB chunks until read returns 0; the first read or write error stops the loop and
  // is kept.
  for (;;) {
    ssize_t n = ::read(src_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errno("read", src, errno);
      break;
    }
    if (n == 0) break;
    err = WriteAll(created->fd, std::string_view(buf, static_cast<size_t>(n)), tmp);
    if (err) break;
  }
  // A close error is reported only when nothing failed before. On any error the temporary file is
  // unlinked and dst is left untouched.
  if (::close(created->fd) != 0 && !err) err = Errno("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = Errno("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

util::Result<CreatedFile> CreateExclusiveFile(const std::string& dir, std::string_view prefix,
                                              mode_t mode) {
  std::string base = dir;
  // Adds a separator only when one is missing, so "/tmp" and "/tmp/" both give
  // "/tmp/<prefix><number>".
  if (base.empty() || base.back() != '/') base += '/';
  base.append(prefix);
  int last_err = EEXIST;
  // Only a name clash (EEXIST) tries another random number, and any other error returns at once.
  // After 100 clashes the error names the pattern with "*".
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + std::to_string(RandomNumber());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedFile{fd, std::move(path)};
    last_err = errno;
    if (last_err != EEXIST) return Errno("open", path, last_err);
  }
  return Errno("open", base + "*", last_err);
}

util::Error WriteAndClose(const CreatedFile& file, std::string_view data) {
  util::Error err = WriteAll(file.fd, data, file.path);
  // The descriptor is closed even after a failed write; a close error is reported only when the
  // write succeeded.
  if (::close(file.fd) != 0 && !err) err = Errno("close", file.path, errno);
  return err;
}

util::Error MoveOrCopyFile(const std::string& src, const std::string& dst) {
  // When rename fails, for example across file systems, the content is copied instead.
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  util::Error err;
  int src_fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_fd < 0) {
    err = Errno("open", src, errno);
  } else {
    err = CopyOver(src_fd, src, dst);
    ::close(src_fd);
  }
  ::unlink(src.c_str());
  return err;
}

}  // namespace quarion::chainmonitoring::internal
