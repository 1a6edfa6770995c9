// Rounding of amounts to cents, the one rule every amount on an invoice uses.
#pragma once

#include <cmath>

namespace tesmora {

// Multiplies by 100 in binary floating point, adds 0.5, drops the fraction and
// divides by 100, so 1.005 gives 1.00 (1.005 is stored just below) and 2.675
// gives 2.68. Negative amounts are rounded as their magnitude and negated
// (half away from zero, symmetric with the positive side: -1.234 gives -1.23).
// NaN and the infinities come back unchanged.
inline double roundToCents(double amount) {
  if (std::signbit(amount) && amount != 0) return -roundToCents(-amount);
  if (!std::isfinite(amount)) return amount;
  return std::trunc(amount * 100 + 0.5) / 100;
}

}  // namespace tesmora
