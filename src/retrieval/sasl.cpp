// SASL initial responses and the AUTH dialogue.
#include "retrieval/sasl.h"

#include "console/pipe.h"
#include "retrieval/screen.h"
#include "retrieval/server_words.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four characters for up to three bytes; `count` of them are real.
void EncodeGroup(const unsigned char* in, std::size_t count, std::string& out) {
  const unsigned first = in[0];
  const unsigned second = count > 1 ? in[1] : 0U;
  const unsigned third = count > 2 ? in[2] : 0U;
  const unsigned bits = (first << 16U) | (second << 8U) | third;
  for (std::size_t i = 0; i < 4; ++i) {
    out += i <= count ? kAlphabet[(bits >> (18 - 6 * i)) & 0x3FU] : '=';
  }
}

// A "+" line: the server waits for (more of) the response, or sends an error challenge.
bool IsContinuation(const Dialogue& d) {
  return d.line.text().starts_with("+ ") || d.line.text() == "+";
}

// The exchange after the AUTH line: the response when the server asks for it, the 0x01
// answer to an error challenge, and the final reply.
Answer Exchange(Dialogue& d, Answer first, std::string_view encoded, bool response_sent) {
  Answer answer = first;
  if (answer == Answer::kRefused && IsContinuation(d) && !response_sent) {
    answer = Command(d, encoded);
  }
  // Any further challenge carries the server's error: end the exchange so it can say no.
  if (answer == Answer::kRefused && IsContinuation(d)) {
    answer = Command(d, kErrorChallengeAnswer);
  }
  return answer;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    EncodeGroup(data + i, std::min<std::size_t>(3, bytes.size() - i), out);
  }
  return out;
}

std::string_view MechanismName(AuthMethod method) {
  switch (method) {
    case AuthMethod::kPlain:
      return "PLAIN";
    case AuthMethod::kXoauth2:
      return "XOAUTH2";
    case AuthMethod::kOauthBearer:
      return "OAUTHBEARER";
    default:
      return "";
  }
}

std::string InitialResponse(AuthMethod method, const SaslLogin& login) {
  const std::string logon(login.logon);
  const std::string secret(login.secret);
  switch (method) {
    case AuthMethod::kPlain:
      return std::string(1, '\0') + logon + '\0' + secret;
    case AuthMethod::kXoauth2:
      return "user=" + logon + "\x01" + "auth=Bearer " + secret + "\x01\x01";
    case AuthMethod::kOauthBearer:
      return "n,a=" + logon + ",\x01" + "host=" + std::string(login.host) + "\x01" +
             "port=" + std::to_string(login.port) + "\x01" + "auth=Bearer " + secret + "\x01\x01";
    default:
      return "";
  }
}

std::string AuthCommand(std::string_view mechanism, std::string_view encoded) {
  std::string command = "AUTH " + std::string(mechanism);
  if (command.size() + 1 + encoded.size() + 2 <= kCommandLimit) {
    command.append(" ").append(encoded);
  }
  return command;
}

bool Authenticate(Dialogue& d) {
  Session& s = d.session;
  const Settings& st = s.settings;
  const std::string_view mechanism = MechanismName(st.auth);
  s.console.MoveCursor(kStepColumn, kUserRow);
  console::PipeWrite(s.console, "|15L|07ogging in|11... ");
  const std::string encoded =
      Base64(InitialResponse(st.auth, {st.logon, st.password, st.popserver, PortOf(st)}));
  const std::string command = AuthCommand(mechanism, encoded);
  const Answer first = Command(d, command);
  const Answer answer = Exchange(d, first, encoded, command.size() > 5 + mechanism.size());
  if (answer == Answer::kOk) {
    ShowAt(s, kResultColumn, kUserRow, "|15A|07ccepted!");
    return true;
  }
  if (answer == Answer::kRefused) {
    ExplainLoginRefusal(d, "|12BAD |15login.", {"|07This is caused by a wrong password or token."});
  }
  return false;
}

}  // namespace nimbel::retrieval
