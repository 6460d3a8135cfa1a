// The log file's lines: masked, stamped and appended one write each.
#include "runtime/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace nimbel::runtime {
namespace {

// One line of the event's text: control characters blanked, the secret masked.
std::string CleanText(std::string_view text, std::string_view secret) {
  std::string clean(text);
  for (char& c : clean) {
    // The cast keeps bytes from 0x80 up out of the blanking: where char is signed they are
    // negative and would count as below 32.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  // An empty secret is found at every position, so the loop below would insert stars without end.
  if (secret.empty()) return clean;
  // The search resumes behind the three stars just written; a secret of "*" would otherwise match
  // its own mask forever.
  for (std::size_t at = clean.find(secret); at != std::string::npos;
       at = clean.find(secret, at + 3)) {
    clean.replace(at, secret.size(), "***");
  }
  return clean;
}

void WriteAll(LogFile& log, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(log.fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in. Once `error` is set, LogEvent
      // skips all later events.
      log.error = n < 0 ? errno : EIO;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

bool OpenLog(LogFile& log, std::string_view path, std::string_view secret) {
  log.path = std::string(path);
  log.secret = std::string(secret);
  log.fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log.fd < 0) log.error = errno;
  return log.fd >= 0;
}

void LogEvent(LogFile* log, std::string_view text, std::string_view quoted) {
  if (log == nullptr || log->fd < 0 || log->error != 0) return;
  std::string line = LocalTimestamp(std::time(nullptr));
  // Only `quoted` is masked; `text` passes with an empty secret and just has its control
  // characters blanked.
  line.append(" ").append(CleanText(text, {})).append(CleanText(quoted, log->secret));
  line.append("\n");
  WriteAll(*log, line);
}

std::string LocalTimestamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // With tm_gmtoff at -12600 seconds this is -210; the sign is printed apart and 210 splits into 3
  // and 30, giving "-03:30".
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  const long minutes = std::labs(offset) % (24 * 60);
  char zone[16] = {};
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(stamp) + zone;
}

}  // namespace nimbel::runtime
