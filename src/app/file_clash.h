// The files one run writes must be different files: a state file renamed over the mailbox, or
// a log appended to it, loses mail.
#pragma once

#include <string>
#include <string_view>

#include "app/settings.h"

namespace nimbel::app {

// The message for the first two of the run's files (thefile for the kinds that write it, its
// lock file, uidfile with onlynew, logfile, semaphore) that are one file: the same path once
// "." and ".." are resolved, or the same file where both exist. Empty when all differ.
[[nodiscard]] std::string FileClashMessage(const Settings& settings);

// The message text, without its line end; `first` and `second` name the files' keys.
std::string SameFileMessage(std::string_view first, std::string_view second);

}  // namespace nimbel::app
