// The system's error numbers: errno, its classes and its texts.
#include "sys/error.h"

#include <cerrno>
#include <cstring>

namespace nimbel::sys {

// Sorts errno values into the classes of the error report and gives their texts. The functions
// share no state and take the number as an argument, so callers must save errno before another
// call changes it.
ErrorClass ClassOf(int error) {
  switch (error) {
    case ENOENT:
      return ErrorClass::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorClass::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorClass::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorClass::kAccessDenied;
    // This value is -1 and errno values are positive, so the labels cannot collide.
    case kNothingWritten:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorClass::kNoSpace;
    case ENOMEM:
      return ErrorClass::kNoMemory;
    default:
      return ErrorClass::kOther;
  }
}

std::string ErrorText(int error) {
  if (error == kNothingWritten) return "short write";
  return std::strerror(error);
}

bool IsNotFound(int error) { return error == ENOENT; }

}  // namespace nimbel::sys
