// Schannel (SSPI) beneath a byte transport. The handshake validates nothing by itself (manual
// validation): the chain status, the host and the fingerprint are judged here, as on Linux.
#include "tls/schannel.h"

#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS and TLS_PARAMETERS
// clang-format off
#include <windows.h>
#include <subauth.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tls/fingerprint.h"
#include "tls/peer_name.h"

namespace nimbel::tls {

// Runs a client's TLS session by carrying bytes between a Transport and SSPI. StartSession obtains
// credentials, negotiates and then judges the certificate; only a good verdict leads to `ready`,
// without which sending, receiving and closing fail. Received bytes gather in `incoming`, where
// the handshake and the decryption both consume from the front and leave the rest for the next
// step. Decrypted text waits in `plain` until the caller has room for it. As the handshake itself
// accepts any certificate, no application data may pass before Judge has agreed.
struct SchannelSession::State {
  CredHandle credentials{};
  // The two flags tell the destructor which handles really exist; a zeroed handle alone does not
  // say so.
  bool have_credentials = false;
  CtxtHandle context{};
  bool have_context = false;
  std::wstring target;  // the name sent as SNI; empty for an IP address
  SecPkgContext_StreamSizes sizes{};
  std::string incoming;  // received, not yet decrypted
  std::string plain;     // decrypted, not yet taken (from plain_start)
  std::size_t plain_start = 0;
  bool ready = false;
  bool peer_closed = false;
  std::string_view protocol;

  State() = default;
  // A copy would release the same two handles a second time.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The context goes first, since it was made from the credentials.
    if (have_context) DeleteSecurityContext(&context);
    if (have_credentials) FreeCredentialsHandle(&credentials);
  }
};

// Defaulted below State's definition, because destroying a State needs the complete type.
SchannelSession::SchannelSession() = default;
SchannelSession::~SchannelSession() = default;
SchannelSession::SchannelSession(SchannelSession&&) noexcept = default;
SchannelSession& SchannelSession::operator=(SchannelSession&&) noexcept = default;

namespace {

// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the tokens it returns, which OutTokens then has
// to free. ISC_REQ_MANUAL_CRED_VALIDATION leaves the certificate to Judge.
constexpr unsigned long kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                   ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                   ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                   ISC_REQ_MANUAL_CRED_VALIDATION;

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StoreClose {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;
struct EngineFree {
  void operator()(void* engine) const { CertFreeCertificateChainEngine(engine); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

unsigned long Size(std::size_t n) { return static_cast<unsigned long>(n); }

// The first call measures, the second fills. The length is given explicitly, so no terminating
// zero is counted; text that is empty or cannot be converted gives an empty string.
std::wstring Widen(std::string_view text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  // The length -1 means up to and including the terminating zero, so 1 stands for an empty text
  // and 0 for a failure; both return an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  narrow.pop_back();  // the terminating zero
  return narrow;
}

bool Acquire(SchannelSession::State& s, void* auth_data) {
  TimeStamp expiry{};
  const SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, auth_data, nullptr, nullptr, &s.credentials, &expiry);
  // Set from the result, so that a refused attempt leaves nothing to free and AcquireCredentials
  // can try again into the same handle.
  s.have_credentials = status == SEC_E_OK;
  return s.have_credentials;
}

// SCH_CREDENTIALS (TLS 1.2 and 1.3) where the system knows it, else SCHANNEL_CRED (TLS 1.2).
// Either way Schannel neither checks the server's certificate nor offers one of ours.
bool AcquireCredentials(SchannelSession::State& s) {
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS parameters{};
  // This field lists what is switched off, hence the complement: every protocol bit except those
  // of TLS 1.2 and 1.3.
  parameters.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  // A system that does not know this structure refuses it, and the older one below gets its turn.
  if (Acquire(s, &modern)) return true;
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.dwFlags = flags;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  return Acquire(s, &legacy);
}

// What one InitializeSecurityContext call gives back to send, freed with it.
struct OutTokens {
  // Both start as null and are filled by Schannel. The alert buffer is never sent from here, but
  // it must be offered and freed like the token.
  std::array<SecBuffer, 2> buffers{{{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}}};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers.data()};

  OutTokens() = default;
  // A copy would free the buffers twice, and its `desc` would still point into the original's
  // array.
  OutTokens(const OutTokens&) = delete;
  OutTokens& operator=(const OutTokens&) = delete;
  ~OutTokens() {
    for (const SecBuffer& b : buffers)
      if (b.pvBuffer != nullptr) FreeContextBuffer(b.pvBuffer);
  }
  // The view points into Schannel's buffer and is valid only as long as this object, so it has to
  // be sent before the object goes.
  std::string_view token() const {
    if (buffers[0].pvBuffer == nullptr) return {};
    return {static_cast<const char*>(buffers[0].pvBuffer), buffers[0].cbBuffer};
  }
};

SECURITY_STATUS Initialize(SchannelSession::State& s, SecBufferDesc* in, OutTokens& out) {
  unsigned long attributes = 0;
  TimeStamp expiry{};
  // Read before the call, which writes the new handle into s.context. The first call passes no
  // context; later ones pass the handle they got from it.
  const bool first = !s.have_context;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &s.credentials, first ? nullptr : &s.context, s.target.empty() ? nullptr : s.target.data(),
      kRequest, 0, 0, in, 0, &s.context, &out.desc, &attributes, &expiry);
  // Only these two results of a first call leave a context that must be deleted later.
  if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) s.have_context = true;
  return status;
}

// One handshake step on the bytes received so far; what it did not use stays for the next.
SECURITY_STATUS Step(SchannelSession::State& s, OutTokens& out) {
  std::array<SecBuffer, 2> in{{{Size(s.incoming.size()), SECBUFFER_TOKEN, s.incoming.data()},
                               {0, SECBUFFER_EMPTY, nullptr}}};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in.data()};
  // Without a context there is no input to give: the first call just produces the client's opening
  // message.
  const SECURITY_STATUS status = Initialize(s, s.have_context ? &in_desc : nullptr, out);
  // Nothing was used, so `incoming` stays whole and the next receive adds to its end.
  if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
  // SECBUFFER_EXTRA gives the number of unused bytes at the end. With 300 bytes received and 40
  // extra, the first 260 are erased and the last 40 kept; without such a buffer all were used.
  const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
  s.incoming.erase(0, s.incoming.size() - std::min(extra, s.incoming.size()));
  return status;
}

// Appends up to 16 KiB to `incoming` and leaves it unchanged on any status but kDone, so a partial
// record survives a failed wait.
IoStatus ReceiveMore(SchannelSession::State& s, Transport& transport, sys::Deadline deadline) {
  std::array<char, 16 * 1024> chunk;
  const IoResult got = transport.Receive(chunk, deadline);
  if (got.status == IoStatus::kDone) s.incoming.append(chunk.data(), got.bytes);
  return got.status;
}

// The handshake's exchange until Schannel says it is complete; also for a renegotiation and
// TLS 1.3's messages after the handshake, which start from the bytes already received.
bool Negotiate(SchannelSession::State& s, Transport& transport, sys::Deadline deadline) {
  // The client speaks first, so a new session must not wait for the server. In an existing one the
  // message may already be in `incoming`, and waiting for more could block until the deadline.
  bool need_data = s.have_context && s.incoming.empty();
  bool asked_without_certificate = false;
  for (;;) {
    // Checked in each round, because a round that works on bytes at hand does not pass through
    // ReceiveMore.
    if (deadline.passed()) return false;
    if (need_data && ReceiveMore(s, transport, deadline) != IoStatus::kDone) return false;
    OutTokens out;
    const SECURITY_STATUS status = Step(s, out);
    // A failure's token is the alert that tells the server why.
    if (!out.token().empty() && transport.Send(out.token(), deadline) != IoStatus::kDone)
      return false;
    // What remains in `incoming` may already be application data; it is kept for DecryptOne.
    if (status == SEC_E_OK) return true;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      // More must be received although `incoming` is not empty: it holds only a part of a message.
      need_data = true;
    } else if (status == SEC_I_CONTINUE_NEEDED) {
      // One receive may bring several messages, so wait only when none of its bytes are left.
      need_data = s.incoming.empty();
    } else if (status == SEC_I_INCOMPLETE_CREDENTIALS && !asked_without_certificate) {
      asked_without_certificate = true;  // the server asked for a client certificate: we have none
      need_data = false;
    } else {
      return false;
    }
  }
}

// An empty file yields an empty string, not nullopt: the insertion that finds no characters marks
// `text` as failed, not `in`.
std::optional<std::string> ReadWholeFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

bool AddPemCertificate(HCERTSTORE store, std::string_view block) {
  DWORD size = 0;
  const auto length = Size(block.size());
  // The first call only asks for the decoded size; the second one decodes into a buffer of that
  // size and sets `size` to the bytes written.
  if (!CryptStringToBinaryA(block.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return false;
  std::string der(size, '\0');
  auto* bytes = reinterpret_cast<BYTE*>(der.data());
  return CryptStringToBinaryA(block.data(), length, CRYPT_STRING_BASE64HEADER, bytes, &size,
                              nullptr, nullptr) &&
         CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes, size,
                                          CERT_STORE_ADD_ALWAYS, nullptr);
}

// The certificates of a PEM file in a store of their own; null when the file cannot be read or
// holds none, so that a broken cafile never widens trust.
Store LoadCaFile(std::string_view path) {
  const auto text = ReadWholeFile(path);
  if (!text) return nullptr;
  // A store in memory only: adding to it changes none of the system's stores.
  Store store(CertOpenStore(sz_CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return nullptr;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----",
                             kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = text->find(kBegin); at != std::string::npos; at = text->find(kBegin, at)) {
    const std::size_t end = text->find(kEnd, at);
    // A block without its end line stops the search; the certificates found before it still count.
    if (end == std::string::npos) break;
    const std::string_view block = std::string_view(*text).substr(at, end + kEnd.size() - at);
    // A block that cannot be decoded or added is passed over, and one good certificate is enough
    // for the file to be used.
    if (AddPemCertificate(store.get(), block)) ++added;
    // Continuing behind the end line ensures progress, as the next search would otherwise find the
    // same block again.
    at = end + kEnd.size();
  }
  return added > 0 ? std::move(store) : nullptr;
}

// Every error of the chain counts but an unknown revocation status (no list at hand); the
// chain must end in a self-signed root, which the SSL policy of some systems does not demand.
bool ChainSound(const CERT_CHAIN_CONTEXT& chain) {
  constexpr DWORD kRevocationUnknown =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // The two revocation bits are masked out and any other error bit fails the chain. An expired
  // certificate therefore fails even if its revocation status is unknown too.
  if ((chain.TrustStatus.dwErrorStatus & ~kRevocationUnknown) != CERT_TRUST_NO_ERROR) return false;
  // Guards the index of the last element below, which would wrap around for an empty chain.
  if (chain.cChain < 1 || chain.rgpChain[0]->cElement < 1) return false;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  const CERT_CHAIN_ELEMENT& root = *simple.rgpElement[simple.cElement - 1];
  return (root.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
}

// A chain engine whose only roots are `roots`; null when the system has none such. The
// structure's size names its layout: Windows 8's, else Windows 7's (which wine 8 takes).
HCERTCHAINENGINE ExclusiveEngine(HCERTSTORE roots) {
  for (const DWORD size : {DWORD{sizeof(CERT_CHAIN_ENGINE_CONFIG)},
                           DWORD{offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags)}}) {
    // Zeroed anew for each size, so apart from the size and the exclusive roots every setting
    // keeps its default.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = size;
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    if (CertCreateCertificateChainEngine(&config, &engine)) return engine;
  }
  return nullptr;
}

// The chain from the server's certificate (with the certificates it sent) to a root of the
// system store, or with `roots` to one of those only; for a server's use.
bool ChainTrusted(const CERT_CONTEXT* leaf, HCERTSTORE roots) {
  // Left null without `roots`, which selects the default engine and with it the system's roots. If
  // an engine for `roots` cannot be made, the answer is false rather than a fallback to those.
  std::unique_ptr<void, EngineFree> engine;
  if (roots != nullptr) {
    engine.reset(ExclusiveEngine(roots));
    if (!engine) return false;
  }
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // The revocation check covers all but the root and uses cached data only, so it never waits for
  // the network. That is why ChainSound has to tolerate an unknown status.
  const DWORD flags =
      CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Success means only that a chain was built, not that it is valid; its errors are in the trust
  // status that ChainSound reads. The leaf's own store supplies the certificates the server sent
  // along.
  if (!CertGetCertificateChain(engine.get(), leaf, nullptr, leaf->hCertStore, &para, flags, nullptr,
                               &chain))
    return false;
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> held(chain);
  return ChainSound(*chain);
}

void AddAltNames(const CERT_EXTENSION& extension, CertificateNames& names) {
  CERT_ALT_NAME_INFO* alt = nullptr;
  DWORD size = 0;
  // CRYPT_DECODE_ALLOC_FLAG lets the call allocate the result in one go, hence the LocalFree at
  // the end.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, extension.Value.pbData,
                           extension.Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt, &size))
    return;
  for (DWORD i = 0; i < alt->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = alt->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
      names.dns.push_back(Narrow(entry.pwszDNSName));
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      // The raw bytes in network order, the same form ParseIpAddress returns, so NameMatches can
      // compare them directly.
      const BYTE* bytes = entry.IPAddress.pbData;
      names.addresses.emplace_back(bytes, bytes + entry.IPAddress.cbData);
    }
  }
  LocalFree(alt);
}

// The subject's first CN (Windows hands out only that one).
std::string CommonName(const CERT_CONTEXT* leaf) {
  auto* oid = const_cast<char*>(szOID_COMMON_NAME);
  // The count includes the terminating zero, so 1 means that there is no common name.
  const DWORD n = CertGetNameStringW(leaf, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  if (n <= 1) return {};
  std::wstring name(n, L'\0');
  CertGetNameStringW(leaf, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), n);
  // Passing c_str() ends the text at the first zero and so drops the terminator counted in `n`.
  return Narrow(name.c_str());
}

CertificateNames NamesOf(const CERT_CONTEXT* leaf) {
  CertificateNames names;
  const CERT_INFO& info = *leaf->pCertInfo;
  if (const CERT_EXTENSION* alt =
          CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension))
    AddAltNames(*alt, names);
  // Recorded even beside DNS names; NameMatches decides whether it may be used.
  if (std::string cn = CommonName(leaf); !cn.empty()) names.common_names.push_back(std::move(cn));
  return names;
}

// Hashes the whole encoded certificate, not just its key, so a renewed certificate has another
// digest even with the same key.
std::optional<Sha256> DigestOf(const CERT_CONTEXT* leaf) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
    return std::nullopt;
  Sha256 digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A failure has a negative status and skips the later steps through `ok`, while both handles are
  // still released below.
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  ok = ok && BCryptHashData(hash, leaf->pbCertEncoded, leaf->cbCertEncoded, 0) >= 0;
  ok = ok && BCryptFinishHash(hash, digest.data(), Size(digest.size()), 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return std::nullopt;
  return digest;
}

Cert RemoteCertificate(SchannelSession::State& s) {
  PCCERT_CONTEXT leaf = nullptr;
  if (QueryContextAttributesW(&s.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK)
    return nullptr;
  // The query hands over a reference of its own, which Cert releases.
  return Cert(leaf);
}

// With a fingerprint exactly that certificate; else the chain first, then the host.
HandshakeResult Judge(SchannelSession::State& s, const ClientOptions& options, HCERTSTORE roots) {
  const Cert leaf = RemoteCertificate(s);
  if (!leaf) return HandshakeResult::kFailed;
  // A fingerprint replaces both other checks, so a self-signed certificate or one for another name
  // can pass. A malformed setting counts as a mismatch and never falls back to the chain.
  if (!options.fingerprint.empty()) {
    const auto digest = DigestOf(leaf.get());
    return digest && FingerprintMatches(options.fingerprint, *digest)
               ? HandshakeResult::kOk
               : HandshakeResult::kFingerprintMismatch;
  }
  // When the chain and the name are both bad, kUntrusted is the result reported.
  if (!ChainTrusted(leaf.get(), roots)) return HandshakeResult::kUntrusted;
  return NameMatches(options.host, NamesOf(leaf.get())) ? HandshakeResult::kOk
                                                        : HandshakeResult::kWrongName;
}

// Returns views of string literals, so the result may be stored in State and handed out without a
// lifetime to watch.
std::string_view ProtocolOf(SchannelSession::State& s) {
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&s.context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
    return "";
  if ((info.dwProtocol & SP_PROT_TLS1_3) != 0) return "TLS 1.3";
  if ((info.dwProtocol & SP_PROT_TLS1_2) != 0) return "TLS 1.2";
  return "";
}

bool Encrypt(SchannelSession::State& s, std::string_view text, std::string& record) {
  const SecPkgContext_StreamSizes& z = s.sizes;
  // Header, text and trailer lie side by side in one string, which EncryptMessage encrypts in
  // place and which can then be sent as one piece.
  record.assign(z.cbHeader + text.size() + z.cbTrailer, '\0');
  std::copy(text.begin(), text.end(), record.begin() + z.cbHeader);
  char* header = record.data();
  std::array<SecBuffer, 4> buffers{
      {{z.cbHeader, SECBUFFER_STREAM_HEADER, header},
       {Size(text.size()), SECBUFFER_DATA, header + z.cbHeader},
       {z.cbTrailer, SECBUFFER_STREAM_TRAILER, header + z.cbHeader + text.size()},
       {0, SECBUFFER_EMPTY, nullptr}}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers.data()};
  if (EncryptMessage(&s.context, 0, &desc, 0) != SEC_E_OK) return false;
  // The trailer may turn out shorter than reserved. With a header of 5, a text of 100 and 40
  // reserved but 16 used, the record shrinks from 145 to 121 bytes.
  record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
  return true;
}

// kProgress does not promise any text: the record may have been a close or a handshake message.
// kNeedData leaves `incoming` as it was.
enum class Decrypted { kProgress, kNeedData, kBroken };

// Decrypts the first whole record received, keeping what follows it; the server's close_notify
// ends the session, a renegotiation or TLS 1.3 message after the handshake is answered.
Decrypted DecryptOne(SchannelSession::State& s, Transport& transport, sys::Deadline deadline) {
  if (s.incoming.empty()) return Decrypted::kNeedData;
  // DecryptMessage takes the input in one buffer and needs three empty ones, since it rewrites the
  // four to describe the header, data, trailer and extra bytes. They are therefore searched by
  // type afterwards.
  std::array<SecBuffer, 4> buffers{{{Size(s.incoming.size()), SECBUFFER_DATA, s.incoming.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers.data()};
  const SECURITY_STATUS status = DecryptMessage(&s.context, &desc, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::kNeedData;
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
    return Decrypted::kBroken;
  std::size_t extra = 0;
  for (const SecBuffer& b : buffers) {  // the data lies inside `incoming`: copied out first
    if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr)
      s.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
  }
  s.incoming.erase(0, s.incoming.size() - std::min(extra, s.incoming.size()));
  if (status == SEC_I_CONTEXT_EXPIRED) s.peer_closed = true;
  // Comes after the erase, because Negotiate hands Schannel what now stands at the front of
  // `incoming`, the handshake message.
  if (status == SEC_I_RENEGOTIATE && !Negotiate(s, transport, deadline)) return Decrypted::kBroken;
  return Decrypted::kProgress;
}

// Advances `plain_start` instead of moving the rest of the text each time. With 10 characters
// waiting and room for 4, three calls give 4, 4 and 2, and the last one empties the buffer.
IoResult TakePlain(SchannelSession::State& s, std::span<char> room) {
  const std::size_t n = std::min(room.size(), s.plain.size() - s.plain_start);
  std::copy_n(s.plain.data() + s.plain_start, n, room.data());
  s.plain_start += n;
  if (s.plain_start == s.plain.size()) {
    s.plain.clear();
    s.plain_start = 0;
  }
  return {IoStatus::kDone, n};
}

}  // namespace

HandshakeResult StartSession(SchannelSession& session, Transport& transport,
                             const ClientOptions& options, sys::Deadline deadline) {
  // A new State for each start: one from an earlier session is destroyed with its handles, and
  // none of its bytes reach this one.
  session.state = std::make_unique<SchannelSession::State>();
  SchannelSession::State& s = *session.state;
  Store roots;
  // Loaded before anything is sent, so an unusable file fails without contacting the server. With
  // a fingerprint the file is not even read, since Judge would not use it.
  if (options.fingerprint.empty() && !options.cafile.empty()) {
    roots = LoadCaFile(options.cafile);
    if (!roots) return HandshakeResult::kFailed;
  }
  // SNI carries host names only, so for an address `target` stays empty and Initialize passes
  // null.
  if (!ParseIpAddress(options.host)) s.target = Widen(options.host);
  if (!AcquireCredentials(s) || !Negotiate(s, transport, deadline)) return HandshakeResult::kFailed;
  // On a refusal `ready` is still false, so the negotiated context cannot be used for data.
  if (const HandshakeResult verdict = Judge(s, options, roots.get());
      verdict != HandshakeResult::kOk)
    return verdict;
  // The sizes depend on the negotiated cipher and can be asked for only after the handshake;
  // Encrypt and SessionSend rely on them.
  if (QueryContextAttributesW(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes) != SEC_E_OK)
    return HandshakeResult::kFailed;
  s.protocol = ProtocolOf(s);
  s.ready = true;
  return HandshakeResult::kOk;
}

IoStatus SessionSend(SchannelSession& session, Transport& transport, std::string_view text,
                     sys::Deadline deadline) {
  SchannelSession::State* s = session.state.get();
  if (s == nullptr || !s->ready) return IoStatus::kFailed;
  std::string record;
  while (!text.empty()) {
    // Each record holds at most cbMaximumMessage bytes: with a limit of 16384, a text of 40000
    // goes out as 16384, 16384 and 7232.
    const std::size_t n = std::min<std::size_t>(text.size(), s->sizes.cbMaximumMessage);
    if (!Encrypt(*s, text.substr(0, n), record)) return IoStatus::kFailed;
    // Earlier records may already have gone out, and the status does not tell how much of the text
    // they carried.
    if (const IoStatus sent = transport.Send(record, deadline); sent != IoStatus::kDone)
      return sent;
    text.remove_prefix(n);
  }
  return IoStatus::kDone;
}

IoResult SessionReceive(SchannelSession& session, Transport& transport, std::span<char> room,
                        sys::Deadline deadline) {
  SchannelSession::State* s = session.state.get();
  if (s == nullptr || !s->ready) return {IoStatus::kFailed, 0};
  // Without this, no text could ever be taken and a result of 0 bytes would come only after
  // waiting for data.
  if (room.empty()) return {IoStatus::kDone, 0};
  for (;;) {
    // Asked before `peer_closed`, so that text decrypted ahead of the server's close is still
    // delivered.
    if (s->plain_start < s->plain.size()) return TakePlain(*s, room);
    if (s->peer_closed) return {IoStatus::kClosed, 0};
    const Decrypted step = DecryptOne(*s, transport, deadline);
    if (step == Decrypted::kBroken) return {IoStatus::kFailed, 0};
    // Go round again: there may now be text to take, a close to report or another record to
    // decrypt.
    if (step != Decrypted::kNeedData) continue;
    const IoStatus got = ReceiveMore(*s, transport, deadline);
    if (got == IoStatus::kClosed) s->peer_closed = true;  // a close without close_notify
    // Other results, such as a passed deadline, go to the caller; `incoming` keeps its partial
    // record, so a later call can go on from there.
    if (got != IoStatus::kDone && got != IoStatus::kClosed) return {got, 0};
  }
}

// Counts decrypted text only; records still in `incoming` are not included.
bool SessionPending(const SchannelSession& session) {
  const SchannelSession::State* s = session.state.get();
  return s != nullptr && s->plain_start < s->plain.size();
}

IoStatus CloseSession(SchannelSession& session, Transport& transport, sys::Deadline deadline) {
  SchannelSession::State* s = session.state.get();
  if (s == nullptr || !s->ready) return IoStatus::kFailed;
  // Cleared before anything can fail, so a second close, or any send or receive after this one,
  // returns kFailed.
  s->ready = false;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof(type), SECBUFFER_TOKEN, &type};
  SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
  // This only tells Schannel to shut down; the close_notify itself comes out of the Initialize
  // call that follows, which needs no input.
  if (ApplyControlToken(&s->context, &control_desc) != SEC_E_OK) return IoStatus::kFailed;
  OutTokens out;
  const SECURITY_STATUS status = Initialize(*s, nullptr, out);
  if ((status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) || out.token().empty())
    return IoStatus::kFailed;
  // Returns once the close_notify is sent and does not wait for the server's own.
  return transport.Send(out.token(), deadline);
}

// Empty until StartSession has succeeded; it stays available after CloseSession, which keeps the
// State.
std::string_view SessionProtocol(const SchannelSession& session) {
  return session.state ? session.state->protocol : std::string_view();
}

}  // namespace nimbel::tls
