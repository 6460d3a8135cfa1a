// Message text as a POP3 server puts it on the wire: the one byte-stuffing rule of the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbel::test {

// `line` as a POP3 server sends it inside a message: a leading "." doubled.
std::string ByteStuff(std::string_view line);

// The lines of `message`, each ended by LF or CR LF (the ends not included); a last line
// without LF counts, an empty message has none.
std::vector<std::string_view> MessageLines(std::string_view message);

// `message` as a POP3 server sends it after RETR's status line: CR LF line ends, each line
// byte-stuffed, then the "." line.
std::string ServedMessage(std::string_view message);

}  // namespace nimbel::test
