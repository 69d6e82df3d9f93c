#include "common/rounding.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace korvane::rounding {

double half_even(double x) {
  if (!std::isfinite(x)) return x;
  const double away = std::round(x);
  // x - trunc(x) is exact for every double, so a tie is recognised without error.
  if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
  return away;
}

double to_decimals(double x, int decimals) {
  if (decimals < 0 || decimals > 17) throw std::invalid_argument("rounding: decimals out of range");
  if (!std::isfinite(x)) return x;
  // to_chars with a precision prints the exact binary value rounded half-even, like printf;
  // reading the text back gives the nearest double to the rounded decimal.
  std::array<char, 400> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x,
                                     std::chars_format::fixed, decimals);
  double result = 0.0;
  std::from_chars(buffer.data(), written.ptr, result);
  return result;
}

std::optional<std::int64_t> to_int64(double x) {
  const double r = half_even(x);
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(r);
}

}  // namespace korvane::rounding
