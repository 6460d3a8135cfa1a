// The system's error numbers as the program sees them: a reason text and a class, never the
// platform's own constants.
#pragma once

#include <string>

namespace nimbel::sys {

// Not a system error number: a write that took nothing (a full device, a closed reader).
inline constexpr int kNothingWritten = -1;

// What a failed call's error number means to the runtime error report.
enum class ErrorClass {
  kFileNotFound,
  kPathNotFound,
  kTooManyOpenFiles,
  kAccessDenied,
  kNoSpace,  // the disk, a quota or a size limit is full
  kNoMemory,
  kOther,
};

// The class of the system error number `error` (kNothingWritten is kNoSpace).
[[nodiscard]] ErrorClass ClassOf(int error);

// The system's reason text for `error` ("No such file or directory"); "short write" for
// kNothingWritten.
[[nodiscard]] std::string ErrorText(int error);

// Whether `error` says the name does not exist.
[[nodiscard]] bool IsNotFound(int error);

}  // namespace nimbel::sys
