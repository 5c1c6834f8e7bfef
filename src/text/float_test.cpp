#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "text/text.h"

namespace text {
namespace {

struct FloatCase {
  double v;
  char form;
  int prec;
  std::string want;
};

TEST(FormatFloatTest, ShortestFormsMatchGo) {
  const FloatCase cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {3.0, 'g', -1, "3"},
      {0.1, 'g', -1, "0.1"},
      {1e6, 'g', -1, "1e+06"},
      {123456, 'g', -1, "123456"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e-7, 'g', -1, "1e-07"},
      {1.5e300, 'g', -1, "1.5e+300"},
      {1e100, 'g', -1, "1e+100"},
      {1e23, 'g', -1, "1e+23"},
      {5e-324, 'g', -1, "5e-324"},
      {-2.5, 'g', -1, "-2.5"},
      {std::numeric_limits<double>::max(), 'g', -1, "1.7976931348623157e+308"},
      {0, 'e', -1, "0e+00"},
      {0.1, 'e', -1, "1e-01"},
      {1.5, 'e', -1, "1.5e+00"},
      {123456789, 'e', -1, "1.23456789e+08"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e-7, 'f', -1, "0.0000001"},
      {123456789, 'f', -1, "123456789"},
      {0.1, 'f', -1, "0.1"},
      {-0.0, 'f', -1, "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.form, c.prec), c.want) << c.v << " " << c.form << c.prec;
  }
}

TEST(FormatFloatTest, FixedPrecisionRoundsTheExactValueHalfToEven) {
  const FloatCase cases[] = {
      {3.14159, 'f', 2, "3.14"},
      {0.125, 'f', 2, "0.12"},  // exactly half: to even
      {0.375, 'f', 2, "0.38"},
      {2.5, 'f', 0, "2"},
      {1.005, 'f', 2, "1.00"},  // really 1.00499999999999989...
      {-0.0, 'f', 2, "-0.00"},
      {-0.001, 'f', 2, "-0.00"},
      {1e6, 'f', 6, "1000000.000000"},
      {1234.5678, 'e', 3, "1.235e+03"},
      {1234.5678, 'e', 6, "1.234568e+03"},
      {0, 'e', 3, "0.000e+00"},
      {1.5e300, 'e', 0, "2e+300"},
      {1.0, 'g', 5, "1"},
      {100, 'g', 3, "100"},
      {100000, 'g', 3, "1e+05"},
      {123456, 'g', 3, "1.23e+05"},
      {0.0001234, 'g', 2, "0.00012"},
      {0.00001, 'g', 3, "1e-05"},
      {1.5, 'g', 0, "2"},
      {2.5, 'g', 0, "2"},
      {0, 'g', 3, "0"},
      {3.14159, 'g', 3, "3.14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.form, c.prec), c.want) << c.v << " " << c.form << c.prec;
  }
}

TEST(FormatFloatTest, NonFiniteValuesAndUnknownForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (char form : {'e', 'f', 'g'}) {
    EXPECT_EQ(FormatFloat(std::nan(""), form, -1), "NaN");
    EXPECT_EQ(FormatFloat(kInf, form, 2), "+Inf");
    EXPECT_EQ(FormatFloat(-kInf, form, -1), "-Inf");
  }
  EXPECT_EQ(FormatFloat(1, 'x', -1), "%x");
}

}  // namespace
}  // namespace text
