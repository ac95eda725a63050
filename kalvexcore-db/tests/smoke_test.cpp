#include <gtest/gtest.h>
TEST(DbSmoke, Builds) { SUCCEED(); }
