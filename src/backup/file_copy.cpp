/*
 * Copies, digests and creates files for backups, restores and exports through raw POSIX
 * descriptors. Every source is opened without following a link, and every target is created
 * exclusively. A small owning Fd wraps each descriptor. The copy loops read 1 MiB blocks and feed
 * each block both to the target and to a SHA-256, so the returned FileDigest describes exactly the
 * bytes written. Ride logs go through copy_complete_lines, which finds the last line feed from the
 * end and starts over when the source shrinks under it. The folder helpers create private output
 * folders, remove a failed run's output and replace files atomically through a synced temporary
 * and a rename.
 */
#include "backup/file_copy.hpp"

#include "common/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

// One buffer of this size is allocated per copy or digest call.
constexpr std::size_t kCopyBlock = 1 << 20;
// Backward scans read 64 KiB at a time, so a log whose last line is short costs one small read.
constexpr std::size_t kScanBlock = 64 * 1024;
// A log emptied again and again while it is copied is given up on after this many tries.
constexpr int kLogCopyAttempts = 5;

// Keeps errno as the error code in the generic category, so callers can test it; the message names
// the action and the path.
[[noreturn]] void throw_errno(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Owns one descriptor and closes it when destroyed. Only move construction is allowed (assignment
// is deleted), so an Fd never drops a descriptor it already holds.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to another owner; this Fd then closes nothing.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes and reports a failed close (a write the file system could not complete).
  void close(const fs::path& path) {
    // The descriptor is taken out before closing, so the destructor never closes it a second time,
    // even when this throws. EINTR from close is not reported.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, "cannot write", path);
  }

 private:
  int fd_;
};

// The regular file `path` opened for reading; an empty Fd when it does not exist.
Fd open_source(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A file removed since it was listed is not an error: the empty Fd tells callers to return no
    // value.
    if (errno == ENOENT) return fd;
    if (errno == ELOOP) throw std::runtime_error(path.string() + " is a link, not a file");
    throw_errno(errno, "cannot read", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "cannot read", path);
  // fstat runs on the open descriptor, so the check applies to the very file that will be read,
  // not to whatever the path names later.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
  return fd;
}

Fd create_new(const fs::path& path) {
  // O_EXCL with O_NOFOLLOW fails on anything already at the path, a link included.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_errno(errno, "cannot create", path);
  return fd;
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads up to `size` bytes at `offset` (fewer only at the end of the file).
std::size_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the file offset alone and reads at an absolute position; a return of 0 is end
    // of file and ends the loop early.
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read", path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uint64_t current_size(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, "cannot read", path);
  return static_cast<std::uint64_t>(st.st_size);
}

// The offset just past the last line feed among the first `size` bytes; 0 without one.
std::uint64_t end_of_last_line(int fd, std::uint64_t size, const fs::path& path) {
  // Example: with size 100000 the first pass reads bytes 34464..99999; a line feed at offset 99990
  // returns 99991.
  std::string block(kScanBlock, '\0');
  std::uint64_t pos = size;
  while (pos > 0) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kScanBlock, pos));
    pos -= length;
    const std::size_t got = read_at(fd, block.data(), length, pos, path);
    // Blocks are visited from the end, so the first line feed found is the last one before `size`.
    // Only the bytes actually read are searched.
    const auto found = std::string_view(block.data(), got).rfind('\n');
    if (found != std::string_view::npos) return pos + found + 1;
  }
  return 0;
}

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno(errno, "cannot open", dir);
  if (::fsync(fd.get()) != 0) throw_errno(errno, "cannot sync", dir);
}

fs::path normal_absolute(const fs::path& path) {
  // weakly_canonical resolves links in the existing prefix. A trailing slash leaves an empty
  // filename, which is dropped so that /a/b/ and /a/b compare equal.
  fs::path normal = fs::weakly_canonical(fs::absolute(path));
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::optional<FileDigest> copy_to_new_file(const fs::path& from, const fs::path& to) {
  Fd in = open_source(from);
  // A vanished source returns before the target is created, so nothing is left behind.
  if (!in) return std::nullopt;
  Fd out = create_new(to);
  crypto::Sha256 digest;
  std::uint64_t size = 0;
  std::string block(kCopyBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read", from);
    }
    if (n == 0) break;
    write_all(out.get(), block.data(), static_cast<std::size_t>(n), to);
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  // An error reported only by close fails the copy.
  out.close(to);
  return FileDigest{size, digest.hex()};
}

std::optional<FileDigest> copy_complete_lines(const fs::path& from, const fs::path& to) {
  Fd in = open_source(from);
  if (!in) return std::nullopt;
  Fd out = create_new(to);
  std::string block(kCopyBlock, '\0');
  for (int attempt = 0; attempt < kLogCopyAttempts; ++attempt) {
    // Later attempts empty the target and rewind it, because write_all writes at the current
    // offset; the fresh digest below matches that.
    if (attempt > 0 && (::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0)) {
      throw_errno(errno, "cannot write", to);
    }
    // Appends only add bytes past `end`; a log that became shorter than `end` was emptied.
    const std::uint64_t end = end_of_last_line(in.get(), current_size(in.get(), from), from);
    crypto::Sha256 digest;
    std::uint64_t offset = 0;
    bool emptied = false;
    while (offset < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - offset));
      const std::size_t got = read_at(in.get(), block.data(), want, offset, from);
      write_all(out.get(), block.data(), got, to);
      digest.update(std::string_view(block.data(), got));
      offset += got;
      // A short read, or a size now below `end`, means the log was emptied during this pass. The
      // bytes copied so far may come from two different logs, so the pass is dropped.
      if (got < want || current_size(in.get(), from) < end) {
        emptied = true;
        break;
      }
    }
    if (!emptied) {
      out.close(to);
      // The digest covers bytes 0..end exactly, so the size reported is `end`, not the source's
      // current size.
      return FileDigest{end, digest.hex()};
    }
  }
  throw std::runtime_error("the ride log " + from.string() + " was emptied again and again while it was copied");
}

FileDigest write_new_file(const fs::path& to, std::string_view text) {
  NewFile file(to);
  file.write(text);
  return file.close();
}

NewFile::NewFile(const fs::path& path) : path_(path) {
  Fd fd = create_new(path);
  // The descriptor leaves the Fd only after creation succeeded; from then on NewFile's destructor
  // owns it.
  fd_ = fd.release();
}

NewFile::~NewFile() {
  // Without close() (for example, an exception mid-write) the descriptor is closed and the partial
  // file stays.
  if (fd_ >= 0) ::close(fd_);
}

void NewFile::write(std::string_view text) {
  if (fd_ < 0) throw std::logic_error("the file " + path_.string() + " is closed");
  write_all(fd_, text.data(), text.size(), path_);
  digest_.update(text);
  size_ += text.size();
}

FileDigest NewFile::close() {
  if (fd_ < 0) throw std::logic_error("the file " + path_.string() + " is closed");
  // Moved into an Fd so that fd_ is already -1 when a failing close throws.
  Fd fd(std::exchange(fd_, -1));
  fd.close(path_);
  return FileDigest{size_, digest_.hex()};
}

FileDigest digest_file(const fs::path& path) {
  Fd in = open_source(path);
  // Unlike the copies, a missing file is an error here, raised as ENOENT.
  if (!in) throw_errno(ENOENT, "cannot read", path);
  crypto::Sha256 digest;
  std::uint64_t size = 0;
  std::string block(kCopyBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read", path);
    }
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return FileDigest{size, digest.hex()};
}

void create_private_directories(const fs::path& dir) {
  fs::path partial;
  // Walks the absolute, normalised path one part at a time, creating each missing ancestor with
  // mode 0700. The root and empty parts are skipped.
  for (const auto& part : fs::absolute(dir).lexically_normal()) {
    partial /= part;
    if (part.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) throw_errno(errno, "cannot create", partial);
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as an existing part.
    if (::stat(partial.c_str(), &st) != 0) throw_errno(errno, "cannot create", partial);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("cannot create " + dir.string() + ": " + partial.string() +
                                                       " is not a folder");
  }
}

void write_file_atomically(const fs::path& path, std::string_view text) {
  // The temporary is hidden, sits in the same folder (so the rename stays within one file system)
  // and has a random name, so it does not collide with create_new's O_EXCL.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + crypto::uuid4_hex() + ".tmp");
  try {
    Fd out = create_new(temporary);
    write_all(out.get(), text.data(), text.size(), temporary);
    // Synced before the rename, so after a crash the name never points at a partial file.
    if (::fsync(out.get()) != 0) throw_errno(errno, "cannot sync", temporary);
    out.close(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(errno, "cannot write", path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Syncs the folder after the rename so the new entry itself is durable; a bare file name means
  // the current folder.
  sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

void sync_file_system(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno(errno, "cannot open", path);
  if (::syncfs(fd.get()) != 0) throw_errno(errno, "cannot sync", path);
}

bool prepare_output_directory(const fs::path& dir, std::string_view what) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_errno(errno, "cannot use", dir);
    create_private_directories(dir);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(std::string(what) + " " + dir.string() + " is not a folder");
  // An existing folder must be empty, so discard_output can later clear all of it without touching
  // anything older.
  if (!fs::is_empty(dir)) throw std::runtime_error(std::string(what) + " " + dir.string() + " is not empty");
  return false;
}

void discard_output(const fs::path& dir, bool created) {
  std::error_code ignored;
  if (created) {
    // Errors are ignored here, since cleanup runs while another error is already being raised.
    fs::remove_all(dir, ignored);
    return;
  }
  std::vector<fs::path> entries;
  // Entries are gathered first and removed afterwards, so removal never changes the folder under a
  // running iterator.
  for (fs::directory_iterator it(dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) fs::remove_all(entry, ignored);
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = normal_absolute(inner);
  const fs::path b = normal_absolute(outer);
  auto ai = a.begin();
  // Parts are compared whole: /srv/data/x lies within /srv/data, but /srv/database does not.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace korvane::backup
