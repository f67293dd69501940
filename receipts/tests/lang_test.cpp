#include <slipwell/rcpt.h>
#include <gtest/gtest.h>
TEST(Lang, Placeholder) { EXPECT_EQ(Q_rcpt_lang_from_str("FR"), Q_RCPT_LANG_FR); }
