// The authorize command's flow and the token taken on every run.
#include "oauth/oauth.h"

namespace nimbel::oauth {
namespace {

void Show(const FlowOptions& options, std::string_view line) {
  if (options.output) options.output(line);
}

bool Fresh(const Tokens& tokens, std::chrono::seconds min_validity) {
  // An expiry the server never stated is not trusted: such a token is refreshed every run.
  return !tokens.access_token.empty() && tokens.expires_at > 0 &&
         tokens.expires_at - NowSeconds() >= min_validity.count();
}

Error Fail(const FlowOptions& options, Error error) {
  for (const std::string& line : FailureLines(error, "nimbel authorize")) Show(options, line);
  return error;
}

}  // namespace

Error Authorize(const Client& client, std::string_view logon, const std::string& tokenfile,
                const FlowOptions& options) {
  const TokenAnswer answer =
      UsesDeviceFlow(client) ? RunDeviceFlow(client, options) : RunLoopbackFlow(client, options);
  if (answer.error.kind != Failure::kNone) return Fail(options, answer.error);
  if (answer.tokens.refresh_token.empty()) {
    Show(options, "The provider sent no refresh token: the next runs will need authorize again.");
  }
  const Error written = WriteTokenFile(tokenfile, IssuedForOf(client, logon), answer.tokens);
  if (written.kind != Failure::kNone) return Fail(options, written);
  Show(options, "Authorized: the token is stored in " + tokenfile + ".");
  return {};
}

AccessToken ObtainAccessToken(const Client& client, std::string_view logon,
                              const std::string& tokenfile, std::chrono::seconds min_validity) {
  const IssuedFor issued_for = IssuedForOf(client, logon);
  Tokens tokens;
  if (Error e = ReadTokenFile(tokenfile, issued_for, tokens); e.kind != Failure::kNone) {
    return {e, {}, false};
  }
  if (Fresh(tokens, min_validity)) return {{}, tokens.access_token, false};
  if (tokens.refresh_token.empty()) {
    return {{Failure::kInvalidGrant, "The token has expired and there is no refresh token."},
            {},
            false};
  }
  TokenAnswer answer =
      RefreshTokens(client, tokens.refresh_token, sys::Deadline::After(kRequestLimit));
  if (answer.error.kind != Failure::kNone) return {answer.error, {}, false};
  // Saved before use: a rotated refresh token lost now would end the grant.
  if (Error e = WriteTokenFile(tokenfile, issued_for, answer.tokens); e.kind != Failure::kNone) {
    return {e, {}, false};
  }
  return {{}, std::move(answer.tokens.access_token), true};
}

bool NeedsAuthorizing(const Error& error) {
  return error.kind == Failure::kInvalidGrant || error.kind == Failure::kNotAuthorized ||
         error.kind == Failure::kOtherAccount;
}

std::vector<std::string> FailureLines(const Error& error, std::string_view command) {
  std::vector<std::string> lines = {"Oops!  " + error.message};
  if (NeedsAuthorizing(error)) {
    lines.push_back("Please authorize again; type:  " + std::string(command));
  }
  return lines;
}

}  // namespace nimbel::oauth
