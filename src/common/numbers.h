// Small numeric helpers for the figures the metrics and reports show.
#pragma once

#include <cmath>

namespace kelvane {

// `value` rounded to two decimals, halves away from zero (12.345 -> 12.35),
// the precision durations and sizes are reported with.
inline double round2(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace kelvane
