// The state file: read as a stream of lines, replaced only as a whole by rename.
#include "state/uid_state.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <numeric>

#include "sys/error.h"
#include "sys/files.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::state {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The first line holds the account (a user name is at most a configuration line long); an id
// line is far shorter.
constexpr std::size_t kMaxStateLine = 1024;

std::string Header(const Account& account) {
  std::string line(kStateFormat);
  line.append(" ").append(account.popserver).append(" ");
  line.append(text::NumberToText(account.port)).append(" ").append(account.logon);
  return line;
}

// The same account: the host in any letter case (names are case-free), port and user exactly.
bool SameAccount(std::string_view header, const Account& account) {
  std::string rest(header.substr(kStateFormat.size() + 1));
  const std::string host = text::TakeToken(' ', rest);
  const std::string port = text::TakeToken(' ', rest);
  return text::EqualNoCase(host, account.popserver) && port == text::NumberToText(account.port) &&
         rest == account.logon;
}

// Splits the stream into lines and judges each; stops at the first problem.
struct Parser {
  const Account& account;
  UidState state;
  IdList ids;
  std::string partial;  // a line not yet ended
  std::size_t line = 0;
  bool done = false;  // another account's ids: not read further
};

bool Stop(Parser& p, std::string reason) {
  p.state.problem = StateProblem::kContent;
  p.state.reason = std::move(reason);
  return false;
}

std::string LineName(std::size_t line) { return "Line " + std::to_string(line); }

bool TakeHeader(Parser& p, std::string_view line) {
  if (!line.starts_with(std::string(kStateFormat) + " ")) {
    return Stop(p,
                "Its first line does not name the format \"" + std::string(kStateFormat) + "\".");
  }
  p.state.found = SameAccount(line, p.account) ? StateFound::kIds : StateFound::kOtherAccount;
  p.done = p.state.found == StateFound::kOtherAccount;
  return true;
}

bool TakeLine(Parser& p, std::string_view line) {
  ++p.line;
  if (p.line == 1) return TakeHeader(p, line);
  if (!IsUid(line)) return Stop(p, LineName(p.line) + " is not a message id.");
  AddId(p.ids, line);
  return true;
}

// Takes the whole lines of `bytes`, keeping an unended rest; false at a problem.
bool Feed(Parser& p, std::string_view bytes) {
  while (!p.done && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (p.partial.size() + piece.size() > kMaxStateLine) {
      return Stop(p, LineName(p.line + 1) + " is too long.");
    }
    if (lf == std::string_view::npos) {
      p.partial.append(piece);
      return true;
    }
    bytes.remove_prefix(lf + 1);
    if (p.partial.empty()) {
      if (!TakeLine(p, piece)) return false;
      continue;
    }
    p.partial.append(piece);
    if (!TakeLine(p, p.partial)) return false;
    p.partial.clear();
  }
  return true;
}

UidState Finish(Parser& p) {
  if (p.state.problem != StateProblem::kNone || p.done) return std::move(p.state);
  if (p.line == 0 && p.partial.empty()) {
    Stop(p, "It is empty.");
  } else if (!p.partial.empty()) {
    Stop(p, "Its last line has no end: the file was cut short.");
  } else {
    p.state.seen = SortedIds(p.ids);
  }
  return std::move(p.state);
}

UidState SystemProblem(int err) {
  UidState state;
  state.problem = StateProblem::kSystem;
  state.err = err;
  return state;
}

// Header and ids, written in chunks; then the data put on stable storage. The error, or 0.
int WriteContent(const sys::File& file, const Account& account, const IdList& ids) {
  std::string chunk = Header(account) + "\n";
  for (std::size_t i = 0; i < ids.starts.size(); ++i) {
    chunk.append(IdAt(ids, i)).push_back('\n');
    if (chunk.size() < kChunk) continue;
    if (const int err = sys::WriteAll(file, chunk); err != 0) return err;
    chunk.clear();
  }
  if (const int err = sys::WriteAll(file, chunk); err != 0) return err;
  return sys::Sync(file);
}

// The rename is durable only once the directory that holds the name is synced.
int SyncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  return sys::SyncDirectory(dir);
}

// The new file, complete and synced, under `temp`; the error, or 0. Whatever an earlier run (or
// anyone) left under that name goes first, a symlink or a named pipe included: the new file is
// made afresh, never opened through a symlink, so no other file is written and nothing blocks.
int WriteNewFile(const std::string& temp, const Account& account, const IdList& ids) {
  static_cast<void>(sys::Remove(temp));
  sys::Opened opened = sys::Open(temp, {.mode = sys::OpenMode::kCreateNew});
  if (!opened.error.ok()) return opened.error.number;
  if (const int err = WriteContent(opened.file, account, ids); err != 0) return err;
  return sys::Close(opened.file);
}

}  // namespace

void AddId(IdList& list, std::string_view id) {
  list.starts.push_back(static_cast<std::uint32_t>(list.bytes.size()));
  list.bytes.append(id).push_back('\n');
}

std::string_view IdAt(const IdList& list, std::size_t index) {
  const std::size_t begin = list.starts[index];
  const std::size_t end =
      index + 1 < list.starts.size() ? list.starts[index + 1] : list.bytes.size();
  return std::string_view(list.bytes).substr(begin, end - begin - 1);
}

std::vector<std::uint32_t> SortedOrder(const IdList& list) {
  std::vector<std::uint32_t> order(list.starts.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto id = [&list](std::uint32_t i) { return IdAt(list, i); };
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return id(a) < id(b); });
  return order;
}

IdList SortedIds(const IdList& list) {
  const std::vector<std::uint32_t> order = SortedOrder(list);
  const auto id = [&list](std::uint32_t i) { return IdAt(list, i); };
  IdList sorted;
  sorted.bytes.reserve(list.bytes.size());
  for (const std::uint32_t i : order) {
    if (sorted.starts.empty() || IdAt(sorted, sorted.starts.size() - 1) != id(i)) {
      AddId(sorted, id(i));
    }
  }
  return sorted;
}

bool FindId(const IdList& sorted, std::string_view id) {
  std::size_t low = 0;
  std::size_t high = sorted.starts.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const std::string_view at = IdAt(sorted, mid);
    if (at == id) return true;
    if (at < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return false;
}

bool IsUid(std::string_view id) {
  if (id.empty() || id.size() > kMaxUidLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

UidState ReadUidState(const std::string& path, const Account& account) {
  // Without blocking, so that a FIFO in its place cannot hold the run.
  const sys::Opened opened = sys::Open(path, {.mode = sys::OpenMode::kRead});
  Parser p{account, {}, {}, {}};
  if (opened.error.refused) {
    Stop(p, "It is not a plain file.");
    return std::move(p.state);
  }
  if (!opened.error.ok()) {
    return sys::IsNotFound(opened.error.number) ? UidState{} : SystemProblem(opened.error.number);
  }
  std::array<char, kChunk> buffer{};
  for (;;) {
    const sys::ReadResult got = sys::Read(opened.file, buffer);
    if (got.error != 0) return SystemProblem(got.error);
    if (got.size == 0 || !Feed(p, {buffer.data(), got.size}) || p.done) break;
  }
  return Finish(p);
}

UidState ParseUidState(std::string_view bytes, const Account& account) {
  Parser p{account, {}, {}, {}};
  static_cast<void>(Feed(p, bytes));
  return Finish(p);
}

std::string StateText(const Account& account, const IdList& ids) {
  std::string bytes = Header(account) + "\n";
  return bytes.append(ids.bytes);
}

StateWrite WriteUidState(const std::string& path, const Account& account, const IdList& ids) {
  const std::string temp = path + ".new";
  if (const int err = WriteNewFile(temp, account, ids); err != 0) {
    static_cast<void>(sys::Remove(temp));
    return {"writing " + temp, err};
  }
  if (const int err = sys::Rename(temp, path); err != 0) {
    static_cast<void>(sys::Remove(temp));
    return {"renaming " + temp, err};
  }
  if (const int err = SyncDirectoryOf(path); err != 0) return {"saving " + path, err};
  return {};
}

}  // namespace nimbel::state
