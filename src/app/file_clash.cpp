// The run's files told apart by their resolved names and by the system's file identity.
#include "app/file_clash.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/oauth_run.h"
#include "app/run_lock.h"
#include "delivery/delivery.h"
#include "sys/files.h"

namespace nimbel::app {
namespace {

// Lists the paths a run would use and compares each pair once, by normalized name and then by file
// identity, giving the message for the first pair that is one file. LoadConfig calls it after
// CheckConfig has passed, so a clash ends the run before its lock is taken or its log opened. The
// order of the list decides which clash is reported.
struct RunFile {
  std::string label;  // as the message names it
  std::string path;
};

std::vector<RunFile> RunFiles(const Settings& s) {
  std::vector<RunFile> files;
  if (delivery::WritesThefile(s.delivery.kind)) {
    files.push_back({"\"thefile\"", s.thefile});
  }
  // Listed for every delivery kind, because the run takes its lock on thefile whatever the kind.
  files.push_back({"the lock file of \"thefile\"", LockFileName(s.thefile)});
  if (s.onlynew) files.push_back({"\"uidfile\"", UidFileOf(s)});
  if (!s.logfile.empty()) files.push_back({"\"logfile\"", s.logfile});
  if (!s.semaphore.empty()) files.push_back({"\"semaphore\"", s.semaphore});
  // Replaced whole on every refresh: a mailbox or a log there would be lost.
  if (!s.oauth.empty()) files.push_back({"\"tokenfile\"", TokenFileOf(s)});
  return files;
}

// Works on the text alone, so the file need not exist: in /home/a, "x/../mail" and "mail" both
// become /home/a/mail.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).lexically_normal();
}

bool OneFile(const RunFile& a, const RunFile& b) {
  if (Resolved(a.path) == Resolved(b.path)) return true;
  const sys::InfoResult first = sys::InfoAt(a.path);
  const sys::InfoResult second = sys::InfoAt(b.path);
  // Different names can still be one file, as with a hard link; if either lookup fails, the pair
  // counts as different.
  return first.error == 0 && second.error == 0 && sys::SameFile(first.info, second.info);
}

}  // namespace

std::string FileClashMessage(const Settings& settings) {
  const std::vector<RunFile> files = RunFiles(settings);
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if (OneFile(files[i], files[j])) return SameFileMessage(files[j].label, files[i].label);
    }
  }
  return {};
}

std::string SameFileMessage(std::string_view first, std::string_view second) {
  std::string message = "Oops!  ";
  message.append(first).append(" and ").append(second);
  return message.append(" name the same file, please check NIMBEL.CFG!\a\a");
}

}  // namespace nimbel::app
