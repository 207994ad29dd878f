#pragma once
// Tests writing the system configuration folders run only inside the
// private mount namespace set up by private_etc.sh.

#include <cstdlib>
#include <gtest/gtest.h>

#define REQUIRE_PRIVATE_ETC()                                                            \
    do {                                                                                 \
        if (!std::getenv("REMOTE_PRIVATE_ETC"))                                          \
            GTEST_SKIP() << "needs root and a private mount namespace (private_etc.sh)"; \
    } while (0)
