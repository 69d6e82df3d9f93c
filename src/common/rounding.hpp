// Rounding as stored and shown figures need it: to the nearest value, a tie going to the
// even neighbour, decided on the exact value of the double. So 2.675 (stored as a little
// less) becomes 2.67 at two decimals, 0.125 (exact) becomes 0.12, 2.5 becomes 2.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::rounding {

// The nearest integer as a double, ties to even; non-finite values come back unchanged.
double half_even(double x);

// The double nearest to `x` correctly rounded to `decimals` places (0 <= decimals <= 17),
// ties to even; non-finite values come back unchanged.
double to_decimals(double x, int decimals);

// half_even(x) as an integer; no value when x is not finite or the result does not fit.
std::optional<std::int64_t> to_int64(double x);

}  // namespace korvane::rounding
