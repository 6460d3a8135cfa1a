// SASL mechanisms and the AUTH dialogue.
#include "retrieval/sasl.h"

#include <algorithm>
#include <array>

#include "text/strings.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bounds the exchange whatever a server keeps asking.
constexpr int kMostChallenges = 8;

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

std::string PlainResponse(const SaslLogin& l) {
  return std::string(1, '\0') + std::string(l.logon) + '\0' + std::string(l.secret);
}

std::string Xoauth2Response(const SaslLogin& l) {
  return "user=" + std::string(l.logon) + "\x01" + "auth=Bearer " + std::string(l.secret) +
         "\x01\x01";
}

// RFC 5801: "," and "=" in the authorization identity are written "=2C" and "=3D".
std::string Gs2Name(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    if (c == ',') {
      escaped += "=2C";
    } else if (c == '=') {
      escaped += "=3D";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string OauthBearerResponse(const SaslLogin& l) {
  return "n,a=" + Gs2Name(l.logon) + ",\x01" + "host=" + std::string(l.host) + "\x01" +
         "port=" + std::to_string(l.port) + "\x01" + "auth=Bearer " + std::string(l.secret) +
         "\x01\x01";
}

// Mechanisms whose one response is the initial one: it answers the first challenge if it did
// not fit on the AUTH line; a later challenge carries the server's error, answered so it can
// say no.
std::optional<std::string> AnswerWithResponse(std::string_view /*challenge*/, SaslExchange& x) {
  if (!x.response_sent) {
    x.response_sent = true;
    return x.encoded;
  }
  if (x.challenges++ == 0) return std::string(kErrorChallengeAnswer);
  return std::nullopt;
}

constexpr std::array<SaslMechanism, 3> kMechanisms{{
    {AuthMethod::kPlain, "PLAIN", PlainResponse, AnswerWithResponse},
    {AuthMethod::kXoauth2, "XOAUTH2", Xoauth2Response, AnswerWithResponse},
    {AuthMethod::kOauthBearer, "OAUTHBEARER", OauthBearerResponse, AnswerWithResponse},
}};

// A "+" line: the server waits for (more of) the response, or sends an error challenge.
std::optional<std::string_view> ChallengeOf(std::string_view line) {
  if (line == "+") return std::string_view{};
  if (line.starts_with("+ ")) return line.substr(2);
  return std::nullopt;
}

// With the server's SASL list known, a mechanism it lacks is not tried: the login could only
// fail, and the reason is the list, not the password.
[[nodiscard]] bool Offered(Dialogue& d, std::string_view name) {
  const auto& offered = d.capa.sasl;
  if (!d.capa.listed || offered.empty()) return true;
  if (std::find(offered.begin(), offered.end(), name) != offered.end()) return true;
  std::string list;
  for (const auto& m : offered) list += (list.empty() ? "" : " ") + m;
  Fail(d, {.step = Step::kAuth, .fault = Fault::kNotOffered, .detail = list, .subject = name});
  static_cast<void>(Command(d, "QUIT"));
  return false;
}

// The exchange after the AUTH line, up to the server's final reply.
Answer Exchange(Dialogue& d, const SaslMechanism& m, SaslExchange& x, Answer answer) {
  for (int round = 0; answer == Answer::kRefused && round < kMostChallenges; ++round) {
    const auto challenge = ChallengeOf(d.line.text());
    if (!challenge) break;
    const auto next = m.answer(*challenge, x);
    if (!next) break;
    answer = Command(d, *next);
  }
  return answer;
}

}  // namespace

const SaslMechanism* MechanismOf(AuthMethod method) {
  const auto* found = std::find_if(kMechanisms.begin(), kMechanisms.end(),
                                   [method](const SaslMechanism& m) { return m.method == method; });
  return found == kMechanisms.end() ? nullptr : found;
}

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
  const SaslMechanism* m = MechanismOf(method);
  return m == nullptr ? std::string_view{} : m->name;
}

std::string InitialResponse(AuthMethod method, const SaslLogin& login) {
  const SaslMechanism* m = MechanismOf(method);
  return m == nullptr || m->initial == nullptr ? std::string{} : m->initial(login);
}

std::string AuthCommand(std::string_view mechanism, std::string_view encoded) {
  std::string command = "AUTH " + std::string(mechanism);
  if (command.size() + 1 + encoded.size() + 2 <= kCommandLimit) {
    command.append(" ").append(encoded);
  }
  return command;
}

bool Authenticate(Dialogue& d) {
  const Options& st = d.options;
  const SaslMechanism* mechanism = MechanismOf(st.auth);
  if (mechanism == nullptr) return false;
  const SaslMechanism& m = *mechanism;
  d.events.Begun(Step::kAuth);
  if (!Offered(d, m.name)) return false;
  const SaslLogin login{st.logon, st.password, st.popserver, PortOf(st)};
  SaslExchange x{.login = login, .encoded = Base64(InitialResponse(st.auth, login))};
  d.secrets.push_back(x.encoded);
  const std::string command = AuthCommand(m.name, x.encoded);
  x.response_sent = command.size() > 5 + m.name.size();
  const Answer answer = Exchange(d, m, x, Command(d, command));
  if (answer == Answer::kOk) {
    Told(d, Step::kAuth);
    d.events.Succeeded(Step::kAuth);
    return true;
  }
  if (answer == Answer::kRefused) FailOnReply(d, Step::kAuth);
  return false;
}

}  // namespace nimbel::retrieval
