// The HTTP interface on libcurl: the Linux implementation (a WinHTTP one goes beside it).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/http.h"

namespace nimbel::http {
namespace {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// curl_global_init is not safe against a second thread doing the same; once per process.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A part of a parsed URL (CURLUPART_*), empty when it has none.
std::string PartOf(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  const CurlText text(raw);
  return text.get();
}

Url Parse(std::string_view text) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

// 127.0.0.0/8 as a dotted address only: "127.0.0.1.example.com" is a name, not loopback.
bool IsLoopbackHost(std::string_view host) {
  const bool dotted = std::all_of(host.begin(), host.end(),
                                  [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return host == "localhost" || host == "[::1]" || (host.starts_with("127.") && dotted);
}

std::string Unescape(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');  // the form encoding's space
  int length = 0;
  const CurlText decoded(
      curl_easy_unescape(nullptr, plus.c_str(), static_cast<int>(plus.size()), &length));
  return decoded ? std::string(decoded.get(), static_cast<std::size_t>(length)) : std::string();
}

std::string Escape(std::string_view text) {
  const CurlText encoded(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return encoded ? std::string(encoded.get()) : std::string();
}

std::vector<Field> SplitQuery(std::string_view query) {
  std::vector<Field> fields;
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (pair.empty()) continue;
    const std::size_t eq = std::min(pair.find('='), pair.size());
    const std::string_view value = eq < pair.size() ? pair.substr(eq + 1) : std::string_view();
    fields.emplace_back(Unescape(pair.substr(0, eq)), Unescape(value));
  }
  return fields;
}

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > kBodyLimit) {
    body->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body->text.append(data, n);
  return n;
}

PostOutcome OutcomeOf(CURLcode code, const Body& body) {
  switch (code) {
    case CURLE_OK:
      return PostOutcome::kAnswered;
    case CURLE_OPERATION_TIMEDOUT:
      return PostOutcome::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return PostOutcome::kUnreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return PostOutcome::kCertificate;
    case CURLE_WRITE_ERROR:
      return body.too_large ? PostOutcome::kTooLarge : PostOutcome::kFailed;
    default:
      return PostOutcome::kFailed;
  }
}

long MillisOf(std::chrono::milliseconds limit) {
  // 0 means "no limit" to libcurl: a spent deadline still gets one millisecond, not forever.
  return static_cast<long>(std::clamp<std::int64_t>(limit.count(), 1, sys::kLongestWait.count()));
}

// Everything but the body's destination; the strings must outlive the transfer.
void SetOptions(CURL* easy, const PostRequest& request, const std::string& form,
                curl_slist* headers) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, MillisOf(request.deadline.left()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   MillisOf(std::min(request.connect_limit, request.deadline.left())));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.cafile.empty()) {
    // Instead of the system's store, not beside it: the directory of the store goes too.
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.cafile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace

bool IsAllowedUrl(std::string_view url) {
  const Url parsed = Parse(url);
  if (!parsed) return false;
  const std::string scheme = PartOf(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return true;
  return scheme == "http" && IsLoopbackHost(PartOf(parsed.get(), CURLUPART_HOST));
}

std::string EncodeForm(std::span<const Field> fields) {
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    form += Escape(name) + '=' + Escape(value);
  }
  return form;
}

std::optional<std::vector<Field>> QueryOf(std::string_view url) {
  if (url.find("://") == std::string_view::npos) {
    if (!url.starts_with('/')) return SplitQuery(url);
    return QueryOf("http://localhost" + std::string(url));  // a request target
  }
  const Url parsed = Parse(url);
  if (!parsed) return std::nullopt;
  return SplitQuery(PartOf(parsed.get(), CURLUPART_QUERY));
}

std::optional<std::string> ValueOf(std::span<const Field> fields, std::string_view name) {
  const auto it = std::find_if(fields.begin(), fields.end(),
                               [name](const Field& f) { return f.first == name; });
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

PostResult PostForm(const PostRequest& request) {
  if (!IsAllowedUrl(request.url)) return {PostOutcome::kRefusedUrl, 0, {}, "not an https address"};
  InitOnce();
  const Easy easy(curl_easy_init());
  if (!easy) return {PostOutcome::kFailed, 0, {}, "the HTTP library could not start"};
  const std::string form = EncodeForm(request.form);
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  const std::unique_ptr<curl_slist, ListFree> headers(list);
  SetOptions(easy.get(), request, form, headers.get());
  Body body;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(easy.get());
  PostResult result{OutcomeOf(code, body), 0, {}, {}};
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (code == CURLE_OK) result.body = std::move(body.text);
  result.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  if (code == CURLE_OK) result.error.clear();
  return result;
}

}  // namespace nimbel::http
