// Small helpers the simulator's tests share.
#pragma once

#include "termsim.h"

#include <gtest/gtest.h>

#include <string>

namespace termsim_test {

// The bytes of a hex text (a failed test when it is not hex).
inline std::string bytes(const std::string &hex) {
    std::string out;
    EXPECT_TRUE(termsim::from_hex(hex, out)) << hex;
    return out;
}

} // namespace termsim_test
