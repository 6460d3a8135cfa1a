// Files: a move-only handle, the opens the program needs, and the calls on an open file or a
// name. Every result carries the system's error number; nothing here ever throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/deadline.h"

namespace nimbel::sys {

// The platform's own handle, opaque to callers: a descriptor here, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// The process's standard streams, not owned.
[[nodiscard]] NativeHandle StandardInput();
[[nodiscard]] NativeHandle StandardOutput();
[[nodiscard]] NativeHandle StandardError();

// Owns one open file (or pipe end); closing it, or its end, releases the system's handle.
class File {
 public:
  File() = default;
  explicit File(NativeHandle handle) : handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Reset(); }

  [[nodiscard]] bool valid() const { return handle_ != kNoHandle; }
  [[nodiscard]] NativeHandle native() const { return handle_; }
  [[nodiscard]] NativeHandle release();
  // Closes the file, ignoring a failure.
  void Reset();

 private:
  NativeHandle handle_ = kNoHandle;
};

// Closes `file`: 0, or the error number of a close that may have lost written data (an
// interrupted close counts as done).
[[nodiscard]] int Close(File& file);

enum class FileKind { kRegular, kDirectory, kFifo, kDevice, kSocket, kOther };

// "a directory", "a named pipe", "a device", "a socket", "not a regular file".
[[nodiscard]] std::string_view KindName(FileKind kind);

enum class OpenMode {
  kRead,        // reading only
  kReadCreate,  // reading, created (mode 0600) when missing: a lock file
  kReplace,     // read-write, created (mode 0600) or emptied
  kAppend,      // writing at the end, created (mode 0600) when missing
  kReadAppend,  // reading anywhere, writing at the end, created (mode 0600) when missing
  kTouch,       // writing, created (mode 0600) when missing, never emptied
  kCreateNew,   // writing a new file (mode 0600): fails when the name exists, even as a symlink
};
// The kinds an open accepts; any other is closed again and refused.
enum class Wanted { kRegular, kDirectory, kRegularOrDirectory };
enum class Links { kFollow, kRefuse };  // kRefuse: a symlink as the last part fails the open

struct OpenRequest {
  OpenMode mode = OpenMode::kRead;
  Wanted wanted = Wanted::kRegular;
  Links links = Links::kFollow;
};

// How a call on a file failed: a system error number, or a file of a kind not wanted.
struct FileError {
  int number = 0;
  std::optional<FileKind> refused;
  [[nodiscard]] bool ok() const { return number == 0 && !refused; }
};

// The error's reason: the system's text, or "a named pipe, not a regular file".
[[nodiscard]] std::string ReasonText(const FileError& error);

struct [[nodiscard]] Opened {
  File file;  // open exactly when error.ok()
  FileError error;
};

// Opens `path` as asked: never blocking (a FIFO or a device in the name's place is opened
// without waiting, then refused unless wanted), never inherited by a child.
[[nodiscard]] Opened Open(std::string_view path, const OpenRequest& request);

// An anonymous read-write file in memory (or a temporary file), gone when closed.
[[nodiscard]] Opened OpenMemoryFile(std::string_view name);

struct [[nodiscard]] ReadResult {
  std::size_t size = 0;  // 0 at the end of the data
  int error = 0;
  bool timed_out = false;
};

// Reads what is there, up to `into.size()` bytes; an interruption is retried.
[[nodiscard]] ReadResult Read(const File& file, std::span<char> into);
// The same on a handle not owned here (standard input).
[[nodiscard]] ReadResult Read(NativeHandle handle, std::span<char> into);
// Reads from `offset` on, leaving the file's position alone.
[[nodiscard]] ReadResult ReadAt(const File& file, std::uint64_t offset, std::span<char> into);
// The same as Read, waiting for data at most until `deadline` (timed_out then).
[[nodiscard]] ReadResult ReadWithin(const File& file, std::span<char> into,
                                    const Deadline& deadline);

// The one write-all: writes every part in order, continuing short and interrupted writes and
// waiting while a non-blocking handle is full. 0, the error number, or kNothingWritten.
[[nodiscard]] int WriteAll(NativeHandle handle, std::span<const std::string_view> parts);
[[nodiscard]] int WriteAll(NativeHandle handle, std::string_view bytes);
[[nodiscard]] int WriteAll(const File& file, std::string_view bytes);

// What the system knows of a file. Two names are one file when both identity fields agree.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  std::uint64_t device = 0;      // identity: the file system
  std::uint64_t node = 0;        // identity: the file within it
  bool others_may_read = false;  // readable by the group or by others
};

struct [[nodiscard]] InfoResult {
  FileInfo info;
  int error = 0;
};

[[nodiscard]] InfoResult InfoOf(const File& file);
// The file `path` names, following symlinks.
[[nodiscard]] InfoResult InfoAt(std::string_view path);
[[nodiscard]] bool SameFile(const FileInfo& a, const FileInfo& b);

// Each returns 0 or the system's error number.
// Puts the file's data on stable storage.
[[nodiscard]] int Sync(const File& file);
// Puts the directory's entries (new, renamed or removed names) on stable storage.
[[nodiscard]] int SyncDirectory(std::string_view path);
// Cuts the file back to `size` bytes.
[[nodiscard]] int Truncate(const File& file, std::uint64_t size);
// Moves the file's position to its start.
[[nodiscard]] int Rewind(const File& file);
// Sets the file's times to now (allowed to its writer even when another user owns it).
[[nodiscard]] int TouchTimes(const File& file);
// Replaces `to` by `from` in one step: a reader sees the old file or the new, never neither.
[[nodiscard]] int Rename(std::string_view from, std::string_view to);
// Removes the name (never what a symlink points to).
[[nodiscard]] int Remove(std::string_view path);
// Makes the directory (mode 0700); 0 also when the name exists already.
[[nodiscard]] int MakeDirectory(std::string_view path);

}  // namespace nimbel::sys
