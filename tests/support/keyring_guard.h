// Tests that write to a credential store run only inside tests/support/with-keyring, which
// gives them a private one; anywhere else they would reach the user's own keyring.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#define KORVI_REQUIRE_TEST_KEYRING(mode)                                                   \
  do {                                                                                     \
    const char* korvi_keyring_mode_ = std::getenv("KORVI_TEST_KEYRING");                   \
    if (korvi_keyring_mode_ == nullptr || std::string_view(korvi_keyring_mode_) != (mode)) \
      GTEST_SKIP() << "runs only under tests/support/with-keyring";                        \
  } while (0)
