// The device authorization grant (RFC 8628): a code for the user, then polling at the interval.
#include <nlohmann/json.hpp>

#include <thread>

#include "oauth/flows.h"

namespace nimbel::oauth {
namespace {

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A member that is missing or not a string reads as empty, so a wrong type is treated like an
// absent field.
std::string StringOf(const nlohmann::json& json, std::string_view name) {
  const auto it = json.find(name);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error ReadDeviceCode(const http::PostResult& result, DeviceCode& code) {
  // An OAuth2 error in the body is looked for before the status is judged, so a refusal sent with
  // HTTP 400 gives kRefused and its reason, not kNonsense.
  const OauthError e = OauthErrorOf(result.body);
  if (!e.code.empty()) {
    return {Failure::kRefused, "The device endpoint refused: " + e.code +
                                   (e.description.empty() ? "" : " (" + e.description + ")")};
  }
  // Parsing without exceptions gives a discarded value on bad JSON; an empty object takes its
  // place, so every text stays empty and the check below reports kNonsense.
  nlohmann::json json = nlohmann::json::parse(result.body, nullptr, false);
  if (!json.is_object()) json = nlohmann::json::object();
  code.device_code = StringOf(json, "device_code");
  code.user_code = StringOf(json, "user_code");
  // Google's device endpoint says verification_url.
  code.verification_uri = StringOf(json, "verification_uri");
  if (code.verification_uri.empty()) code.verification_uri = StringOf(json, "verification_url");
  code.verification_uri_complete = StringOf(json, "verification_uri_complete");
  code.expires_in = SecondsField(result.body, "expires_in");
  code.interval = SecondsField(result.body, "interval");
  // The interval is not required here: PollDeviceToken puts kDefaultInterval in place of zero or
  // less.
  if (result.status != 200 || code.device_code.empty() || code.user_code.empty() ||
      code.verification_uri.empty() || code.expires_in <= 0) {
    return {Failure::kNonsense, "The device endpoint answered with HTTP status " +
                                    std::to_string(result.status) + " and no usable code."};
  }
  return {};
}

void Wait(const FlowOptions& options, std::chrono::milliseconds time) {
  if (options.sleep) {
    options.sleep(time);
  } else {
    std::this_thread::sleep_for(time);
  }
}

// Without an output callback the line is dropped.
void Show(const FlowOptions& options, std::string_view line) {
  if (options.output) options.output(line);
}

}  // namespace

Error RequestDeviceCode(const Client& client, DeviceCode& code) {
  const http::PostResult result =
      http::PostForm({client.device_url,
                      {{"client_id", client.client_id}, {"scope", client.scope}},
                      client.cafile,
                      sys::Deadline::After(kRequestLimit)});
  if (result.outcome != http::PostOutcome::kAnswered) {
    return TransportError(result, "The device endpoint", client.device_url);
  }
  return ReadDeviceCode(result, code);
}

TokenAnswer PollDeviceToken(const Client& client, const DeviceCode& code,
                            const FlowOptions& options) {
  using std::chrono::seconds;
  seconds interval = code.interval > 0 ? seconds(code.interval) : kDefaultInterval;
  // Sums the waits asked for, not the time passed, so the loop also ends when options.sleep
  // returns at once; the deadline below counts the time that requests take.
  seconds waited{0};
  const sys::Deadline end = sys::Deadline::After(seconds(code.expires_in));
  const TokenAnswer ran_out{
      {Failure::kExpired, "The code expired before the sign-in was finished."},
      "expired_token",
      {}};
  for (;;) {
    // Checked before sleeping, so no wait runs past the code's life: with expires_in 12 and
    // interval 5 it polls after 5 and 10 seconds, then stops because 15 is more than 12.
    if (waited + interval > seconds(code.expires_in) || end.passed()) return ran_out;
    Wait(options, interval);
    waited += interval;
    // The request gets the shorter of its own limit and what is left of the code's life.
    TokenAnswer answer = RequestTokens(
        client, {{"grant_type", std::string(kDeviceGrant)}, {"device_code", code.device_code}},
        Earlier(end, sys::Deadline::After(kRequestLimit)));
    if (answer.error_code == "authorization_pending") continue;
    // The longer interval stays for all later polls: 5 seconds becomes 10, then 15 after a second
    // slow_down.
    if (answer.error_code == "slow_down") {
      interval += kSlowDownStep;
      continue;
    }
    // Any other answer ends the polling, failures included; nothing else is retried.
    return answer;
  }
}

TokenAnswer RunDeviceFlow(const Client& client, const FlowOptions& options) {
  DeviceCode code;
  if (Error e = RequestDeviceCode(client, code); e.kind != Failure::kNone) return {e, {}, {}};
  Show(options, "To authorize Nimbel, open this address in a browser:");
  Show(options, "  " + code.verification_uri);
  Show(options, "and enter the code  " + code.user_code);
  if (!code.verification_uri_complete.empty()) {
    Show(options, "(or open " + code.verification_uri_complete + " )");
  }
  // Minutes are rounded up: 900 seconds show as 15, 901 as 16.
  Show(options, "Waiting for the sign-in; the code is good for " +
                    std::to_string((code.expires_in + 59) / 60) + " minutes...");
  return PollDeviceToken(client, code, options);
}

}  // namespace nimbel::oauth
