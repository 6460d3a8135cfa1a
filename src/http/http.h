// The little HTTP the token requests need: a form POSTed to an https address, its status and body.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/deadline.h"

namespace nimbel::http {

// One name=value pair of a form or a query, undecoded on neither side: plain text.
using Field = std::pair<std::string, std::string>;

inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(20);
// The most of a body kept; a token answer is a few kilobytes.
inline constexpr std::size_t kBodyLimit = 1 << 20;

struct PostRequest {
  std::string url;  // https; http only to a loopback address
  std::vector<Field> form;
  std::string cafile;  // PEM certificates trusted instead of the system's; empty: the system's
  sys::Deadline deadline = sys::Deadline::After(std::chrono::seconds(60));
  std::chrono::milliseconds connect_limit = kConnectLimit;  // within the deadline
};

enum class PostOutcome {
  kAnswered,     // any HTTP status: `status` and `body` hold it
  kRefusedUrl,   // not https (nor http to loopback), or no address at all
  kUnreachable,  // the name, the connection or the proxy failed
  kCertificate,  // the server's certificate was not accepted (or the cafile not read)
  kTimedOut,     // the deadline or the connect limit passed
  kTooLarge,     // the body passed kBodyLimit
  kFailed,       // anything else of the transfer
};

struct PostResult {
  PostOutcome outcome = PostOutcome::kFailed;
  long status = 0;
  std::string body;
  std::string error;  // the library's own words on a failure; never holds the form's values
};

// POSTs `request.form` as application/x-www-form-urlencoded; redirects are not followed,
// certificates always verified, the proxy taken from the environment. Never throws, never prints.
[[nodiscard]] PostResult PostForm(const PostRequest& request);

// True for https, and for http to 127.0.0.0/8, ::1 or localhost (tests and loopback servers).
[[nodiscard]] bool IsAllowedUrl(std::string_view url);

// `fields` percent-encoded as a form or query (a=1&b=2), in order.
[[nodiscard]] std::string EncodeForm(std::span<const Field> fields);

// The decoded fields of the query of `url` (or of a bare "a=1&b=2"); nullopt when it is not
// a URL the library can read. A field without '=' has an empty value.
[[nodiscard]] std::optional<std::vector<Field>> QueryOf(std::string_view url);

// The value of the first field `name` in `fields`; nullopt when absent.
[[nodiscard]] std::optional<std::string> ValueOf(std::span<const Field> fields,
                                                 std::string_view name);

}  // namespace nimbel::http
