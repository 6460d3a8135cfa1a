// Files on POSIX: open(2) with O_CLOEXEC always and O_NONBLOCK where a FIFO could block.
#include "sys/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "sys/error.h"
#include "sys/posix/wait.h"

namespace nimbel::sys {
namespace {

// Carries out the file calls on POSIX and returns errno as a value. Open turns the request into
// flags, opens, then asks the descriptor for its kind and keeps only a wanted one. File owns the
// descriptor from then on and closes it when it goes. Reads retry interruptions, and ReadWithin
// waits for data before each try. The WriteAll forms meet in one loop over groups of parts, where
// WriteGathered carries on after short writes.
int Fd(const File& file) { return static_cast<int>(file.native()); }

int Flags(const OpenRequest& r) {
  // Indexed by the value of OpenMode, so the entries must stand in the enum's order: kRead is 0
  // and kCreateNew is 6. A mode added in the middle of one list needs its flags at the same place
  // here.
  constexpr std::array kModes = {O_RDONLY,
                                 O_RDONLY | O_CREAT,
                                 O_RDWR | O_CREAT | O_TRUNC,
                                 O_WRONLY | O_APPEND | O_CREAT,
                                 O_RDWR | O_APPEND | O_CREAT,
                                 O_WRONLY | O_CREAT,
                                 O_WRONLY | O_CREAT | O_EXCL};
  // O_NONBLOCK keeps open from waiting for the other end of a FIFO, and it stays set on the
  // descriptor afterwards. O_NOCTTY keeps a terminal opened by name from becoming the controlling
  // one.
  int flags = kModes[static_cast<std::size_t>(r.mode)] | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (r.links == Links::kRefuse || r.mode == OpenMode::kCreateNew) flags |= O_NOFOLLOW;
  if (r.wanted == Wanted::kDirectory) flags |= O_DIRECTORY;
  return flags;
}

FileKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

// Only regular files and directories can pass; a FIFO, device or socket fails for every value of
// Wanted.
bool Accepts(Wanted wanted, FileKind kind) {
  if (kind == FileKind::kRegular) return wanted != Wanted::kDirectory;
  return kind == FileKind::kDirectory && wanted != Wanted::kRegular;
}

FileInfo InfoOfStat(const struct stat& st) {
  return {KindOfMode(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          (st.st_mode & (S_IRGRP | S_IROTH)) != 0};
}

// For calls that return 0 on success. It must run directly on the result, since errno means
// something only after a failure and the next call may overwrite it.
int ErrorOf(int result) { return result == 0 ? 0 : errno; }

// A FIFO without a reader refuses a non-blocking open for writing (ENXIO): named by its kind.
FileError OpenError(const std::string& name, int err) {
  struct stat st {};
  // ENXIO has other causes too, such as a device file with no device behind it, so stat confirms
  // the FIFO. The caller's error is kept in `err` because stat may change errno.
  if (err == ENXIO && ::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // The number is 0, yet ok() is false because the refused kind is set.
    return {0, FileKind::kFifo};
  }
  return {err, {}};
}

}  // namespace

NativeHandle StandardInput() { return STDIN_FILENO; }
NativeHandle StandardOutput() { return STDOUT_FILENO; }
NativeHandle StandardError() { return STDERR_FILENO; }

// The source is left with kNoHandle, so its destructor closes nothing and the descriptor keeps one
// owner.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the file and leave the object empty.
  if (this != &other) {
    Reset();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

NativeHandle File::release() { return std::exchange(handle_, kNoHandle); }

void File::Reset() {
  // release() empties the handle before the close, so a second Reset does nothing.
  if (valid()) ::close(static_cast<int>(release()));
}

int Close(File& file) {
  if (!file.valid()) return 0;
  // After EINTR the descriptor is gone on Linux; only a real error may mean lost data.
  const int result = ::close(static_cast<int>(file.release()));
  return result != 0 && errno != EINTR ? errno : 0;
}

std::string_view KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kFifo:
      return "a named pipe";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kSocket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

std::string ReasonText(const FileError& error) {
  if (!error.refused) return ErrorText(error.number);
  const std::string_view kind = KindName(*error.refused);
  // KindName already says "not a regular file" for kOther; the suffix below would say it twice.
  if (*error.refused == FileKind::kOther) return std::string(kind);
  return std::string(kind) + ", not a regular file";
}

Opened Open(std::string_view path, const OpenRequest& request) {
  const std::string name(path);
  File file(::open(name.c_str(), Flags(request), 0600));
  if (!file.valid()) return {{}, OpenError(name, errno)};
  // Asks the open descriptor, not the name, so the kind is that of the file really opened even if
  // the name has changed since. On the two refusals below, `file` closes it on return.
  const InfoResult found = InfoOf(file);
  if (found.error != 0) return {{}, {found.error, {}}};
  if (!Accepts(request.wanted, found.info.kind)) return {{}, {0, found.info.kind}};
  return {std::move(file), {}};
}

Opened OpenMemoryFile(std::string_view name) {
  File file(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
  if (!file.valid()) return {{}, {errno, {}}};
  return {std::move(file), {}};
}

ReadResult Read(const File& file, std::span<char> into) { return Read(file.native(), into); }

ReadResult Read(NativeHandle handle, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle), into.data(), into.size());
    // A size of 0 without an error is the end of the data, unless `into` is empty.
    if (n >= 0) return {static_cast<std::size_t>(n), 0, false};
    if (errno != EINTR) return {0, errno, false};
  }
}

ReadResult ReadAt(const File& file, std::uint64_t offset, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::pread(Fd(file), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return {static_cast<std::size_t>(n), 0, false};
    if (errno != EINTR) return {0, errno, false};
  }
}

ReadResult ReadWithin(const File& file, std::span<char> into, const Deadline& deadline) {
  for (;;) {
    const auto ready = posix::WaitFor(Fd(file), POLLIN, deadline);
    if (ready == posix::Readiness::kTimedOut) return {0, 0, true};
    if (ready == posix::Readiness::kFailed) return {0, errno, false};
    const ReadResult got = Read(file, into);
    // Readiness can be gone by the time of the read; the loop then waits again with the same fixed
    // deadline, so retries do not lengthen the total wait.
    if (got.error != EAGAIN && got.error != EWOULDBLOCK) return got;
  }
}

namespace {

// Up to kGather parts in order, with as few system calls as the file takes them in.
constexpr std::size_t kGather = 8;

int WriteGathered(int fd, std::span<const std::string_view> parts) {
  std::array<iovec, kGather> iov{};
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    // Empty parts are dropped, so a 0 from writev means that nothing was taken, not that nothing
    // was asked. If all parts are empty, count stays 0 and the result is success without a call.
    // The cast is only for iovec's type; writev does not change the bytes.
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = iov.data();
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n == 0) return kNothingWritten;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An inherited non-blocking descriptor must not turn a full buffer into a failure.
      static_cast<void>(posix::WaitFor(fd, POLLOUT, Deadline::Never()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    auto written = static_cast<std::size_t>(n);
    // Steps over the parts written in full, then trims the one cut short. With parts of 5 and 3
    // bytes and n = 6, the first is passed, written falls to 1, and the second goes on from its
    // byte 1 with 2 left.
    for (; count > 0 && written >= next->iov_len; --count) written -= (next++)->iov_len;
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return 0;
}

}  // namespace

int WriteAll(NativeHandle handle, std::span<const std::string_view> parts) {
  // Groups keep within WriteGathered's fixed array: 10 parts go out as 8 and then 2. A failure in
  // a later group leaves the earlier ones written.
  for (std::size_t at = 0; at < parts.size(); at += kGather) {
    const auto group = parts.subspan(at, std::min(kGather, parts.size() - at));
    if (const int err = WriteGathered(static_cast<int>(handle), group); err != 0) return err;
  }
  return 0;
}

int WriteAll(NativeHandle handle, std::string_view bytes) {
  return WriteAll(handle, std::span<const std::string_view>(&bytes, 1));
}

int WriteAll(const File& file, std::string_view bytes) { return WriteAll(file.native(), bytes); }

InfoResult InfoOf(const File& file) {
  struct stat st {};
  if (::fstat(Fd(file), &st) != 0) return {{}, errno};
  return {InfoOfStat(st), 0};
}

InfoResult InfoAt(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return {{}, errno};
  return {InfoOfStat(st), 0};
}

bool SameFile(const FileInfo& a, const FileInfo& b) {
  // File numbers are unique only within one file system, so the device must agree too.
  return a.device == b.device && a.node == b.node;
}

int Sync(const File& file) { return ErrorOf(::fsync(Fd(file))); }

int SyncDirectory(std::string_view path) {
  const Opened dir = Open(path, {OpenMode::kRead, Wanted::kDirectory, Links::kFollow});
  // A refusal by kind carries the number 0, which would read as success here, so it becomes
  // ENOTDIR.
  if (!dir.error.ok()) return dir.error.number != 0 ? dir.error.number : ENOTDIR;
  return Sync(dir.file);
}

int Truncate(const File& file, std::uint64_t size) {
  // A size beyond the end lengthens the file with zero bytes instead of failing.
  return ErrorOf(::ftruncate(Fd(file), static_cast<off_t>(size)));
}

int Rewind(const File& file) { return ::lseek(Fd(file), 0, SEEK_SET) == 0 ? 0 : errno; }

int TouchTimes(const File& file) { return ErrorOf(::futimens(Fd(file), nullptr)); }

int Rename(std::string_view from, std::string_view to) {
  return ErrorOf(::rename(std::string(from).c_str(), std::string(to).c_str()));
}

int Remove(std::string_view path) { return ErrorOf(::unlink(std::string(path).c_str())); }

int MakeDirectory(std::string_view path) {
  const int err = ErrorOf(::mkdir(std::string(path).c_str(), 0700));
  // EEXIST comes for a name of any kind, so 0 does not prove that the name is a directory.
  return err == EEXIST ? 0 : err;
}

}  // namespace nimbel::sys
