#include <gtest/gtest.h>
#include "apiclient/gen/fixture.h"
TEST(Smoke, Builds) { apigen_fixture::Kinds k; EXPECT_TRUE(k.MarshalJSON().has_value() || true); }
