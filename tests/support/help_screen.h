// The help screen's first eight rows as the tests expect them; the ninth names the manual.
#pragma once

#include <string>
#include <vector>

namespace nimbel::test {

inline const std::vector<std::string> kHelpScreenLines = {
    "         Nimbel v 1.0",
    "         ------------",
    " Written by: Tamsworth",
    "",
    "?   - This screen ",
    "",
    "There are no other command lines. :)  Read the nimbel.doc",
    "file for help.  Or see my web page at: ",
};

}  // namespace nimbel::test
