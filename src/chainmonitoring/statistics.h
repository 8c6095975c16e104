// Descriptive statistics over a window of samples: mean, median and percentile. Pure functions;
// thread-safe. Every function returns 0 for no values.
#pragma once

#include <vector>

namespace quarion::chainmonitoring {

// Sum divided by the number of values.
double Mean(const std::vector<double>& values);

// The middle value of the sorted values; for an even number the mean of the two middle ones.
double Median(std::vector<double> values);

// One value: that value. Otherwise, with the values sorted ascending and x = percent / 100 × n:
// when x is whole, the x-th smallest value (counted from 1), else the mean of the ⌊x⌋-th and the
// (⌊x⌋+1)-th smallest. Percentile(v, 95) of 20 values is the 19th smallest, of 21 values the mean
// of the 19th and 20th. `percent` lies in (0, 100].
double Percentile(std::vector<double> values, double percent);

// The largest value.
double Max(const std::vector<double>& values);

}  // namespace quarion::chainmonitoring
