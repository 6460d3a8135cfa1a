// The help screen: nine plain lines on a cleared screen.
#include "app/help.h"

#include <string_view>

namespace nimbel::app {
namespace {

// There is no web page; the last line names where the manual was installed.
constexpr std::string_view kHelpLines[] = {
    "         Nimbel v 1.0",
    "         ------------",
    " Written by: Tamsworth",
    "",
    "?   - This screen ",
    "",
    "There are no other command lines. :)  Read the nimbel.doc",
    "file for help.  Or see my web page at: ",
    NIMBEL_DOC_PATH,
};

}  // namespace

void ShowHelp(console::Console& console) {
  console.ClearScreen();
  for (const std::string_view line : kHelpLines) {
    console.Write(line);
    console.WriteLineEnd();
  }
}

}  // namespace nimbel::app
