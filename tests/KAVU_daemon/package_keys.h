#pragma once
// The package tests' keys, made once per test program: the trusted 4096-bit
// key, and a small other one standing in for whichever key a test must not
// match.

#include "tests/support/rsa_signer.h"

namespace daemon_test {

inline test_support::rsa_signer& key4096() {
    static auto* s = new test_support::rsa_signer(4096);
    return *s;
}
inline test_support::rsa_signer& other_key() {
    static auto* s = new test_support::rsa_signer(1024, 7);
    return *s;
}

} // namespace daemon_test
