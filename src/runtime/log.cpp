// The log file's lines: masked, stamped and appended one write each.
#include "runtime/log.h"

#include <cstdio>
#include <cstdlib>

#include "sys/clock.h"
#include "text/mask.h"

namespace nimbel::runtime {
namespace {

// C0, DEL and C1: 0x9B alone is a CSI to many terminals, as ESC [ is to all.
bool IsControl(unsigned char c) { return c < 32 || (c >= 127 && c <= 0x9f); }

// One line of the event's text: the secret masked, then control characters blanked (in this
// order, so that a secret holding a byte from 0x80 to 0x9F, as UTF-8 letters do, is found).
std::string CleanText(std::string_view text, std::string_view secret) {
  std::string clean = text::MaskSecrets(text, {secret});
  for (char& c : clean) {
    if (IsControl(static_cast<unsigned char>(c))) c = ' ';
  }
  return clean;
}

}  // namespace

bool OpenLog(LogFile& log, std::string_view path, std::string_view secret) {
  log.path = std::string(path);
  log.secret = std::string(secret);
  sys::Opened opened = sys::Open(log.path, {.mode = sys::OpenMode::kAppend});
  log.error = opened.error;
  log.file = std::move(opened.file);
  return log.error.ok();
}

void LogEvent(LogFile* log, std::string_view text, std::string_view quoted) {
  if (log == nullptr || !log->file.valid() || !log->error.ok()) return;
  std::string line = LocalTimestamp(std::time(nullptr));
  line.append(" ").append(CleanText(text, {})).append(CleanText(quoted, log->secret));
  line.append("\n");
  log->error.number = sys::WriteAll(log->file, line);
}

std::string LocalTimestamp(std::time_t when) {
  const sys::LocalTime local = sys::LocalTimeOf(when);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.fields);
  const long offset = local.utc_offset_minutes;
  const long minutes = std::labs(offset) % (24 * 60);
  char zone[16] = {};
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(stamp) + zone;
}

}  // namespace nimbel::runtime
