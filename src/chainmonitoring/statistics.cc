/*
 * Computes the mean, median, percentile and maximum of sample windows. Median and Percentile take
 * their vector by value and sort that parameter, not the caller's vector.
 */
#include "chainmonitoring/statistics.h"

#include <algorithm>
#include <cmath>

namespace quarion::chainmonitoring {

double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double Median(std::vector<double> values) {
  const size_t n = values.size();
  if (n == 0) return 0;
  std::sort(values.begin(), values.end());
  // An odd count gives the middle element, e.g. index 2 of 5 values. An even count averages the
  // two middle ones, e.g. indices 1 and 2 of 4 values.
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double percent) {
  const size_t n = values.size();
  if (n == 0) return 0;
  if (n == 1) return values[0];
  std::sort(values.begin(), values.end());
  const double x = percent / 100 * static_cast<double>(n);
  // Ranks count from 1; keep them inside 1..n whatever the percent.
  auto rank = static_cast<size_t>(std::floor(x));
  // For example, 10 values at 5 percent give x = 0.5. Rank 0 is raised to 1, and since x is not
  // whole, the result is the mean of the two smallest.
  rank = std::clamp<size_t>(rank, 1, n);
  if (x == std::floor(x)) return values[rank - 1];
  // Reached only when x lies above n, e.g. percent 105 of 10 values (x = 10.5). Rank 10 then has
  // no successor, so the largest value is returned.
  if (rank >= n) return values[n - 1];
  return (values[rank - 1] + values[rank]) / 2;
}

double Max(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return *std::max_element(values.begin(), values.end());
}

}  // namespace quarion::chainmonitoring
