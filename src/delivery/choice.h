// How messages reach `thefile`: the delivery kind, chosen once from the configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbel::delivery {

// Replace `thefile` as received, append to it, or un-stuffed into a Maildir, an mbox or a
// command's standard input; or handed to a mail server by SMTP or LMTP.
enum class DeliveryKind { kReplace, kAppend, kMaildir, kMbox, kCommand, kSmtp, kLmtp };

// kSmtp and kLmtp: the mail server and the envelope, from the deliver* keys.
struct MailServerChoice {
  std::string server;                   // HOST[:PORT], or for LMTP HOST:PORT or /PATH
  std::vector<std::string> recipients;  // deliverto
  std::optional<std::string> sender{};  // deliverfrom; unset: the message's Return-Path
  std::string helo;                     // empty: this host's name
  bool starttls = false;                // delivertls starttls
  std::string cafile;                   // the trust store for STARTTLS; empty: the system's
  std::string user;                     // deliveruser: AUTH PLAIN when set
  std::string password;                 // deliverpassword
};

struct DeliveryChoice {
  DeliveryKind kind = DeliveryKind::kReplace;
  std::string command{};           // kCommand: what /bin/sh -c runs for each message
  MailServerChoice mail_server{};  // kSmtp, kLmtp
};

}  // namespace nimbel::delivery
