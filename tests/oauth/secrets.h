// The secrets of the scripted grants, and the check that none reached a line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::oauth::test_secrets {

inline constexpr const char* kSecrets[] = {"AT-secret-1", "AT-secret-2", "RT-secret-1",
                                           "RT-secret-2", "DC-secret",   "CODE-secret",
                                           "CS-secret"};

inline void ExpectNoSecret(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    for (const char* secret : kSecrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "secret on a line: " << line;
    }
  }
}

}  // namespace nimbel::oauth::test_secrets
