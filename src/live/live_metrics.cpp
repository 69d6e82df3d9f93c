/*
 * Maps free-form end reasons and rider states onto fixed label sets and writes a count for each
 * label, so the number of metric series stays bounded whatever text clients send. Any value that
 * is not among the named labels falls to the last label.
 */
#include "live/live_metrics.hpp"

#include <algorithm>

namespace korvane::live {
namespace {

template <std::size_t N>
std::size_t label_index(const std::array<std::string_view, N>& labels, std::string_view value) {
  // The search stops before the last label, so a miss returns end() - 1, which is exactly the last
  // label's index. For example, "crashed" searched in the seven end reasons gives index 6,
  // "other". An input that is literally "other" also lands there.
  const auto it = std::find(labels.begin(), labels.end() - 1, value);
  return static_cast<std::size_t>(it - labels.begin());  // the last label ("other") when not found
}

}  // namespace

std::string_view end_reason_label(std::string_view reason) {
  return kEndReasonLabels[label_index(kEndReasonLabels, reason)];
}

std::string_view rider_state_label(std::string_view state) {
  return kRiderStateLabels[label_index(kRiderStateLabels, state)];
}

void LiveMetrics::count_finalization(std::string_view reason, double seconds) {
  finalizations[label_index(kEndReasonLabels, reason)].inc();
  finalization_seconds.observe(seconds);
}

void LiveMetrics::write_finalizations(metrics::FamilyWriter& out) const {
  for (std::size_t i = 0; i < kEndReasonLabels.size(); ++i) {
    out.sample({{"reason", kEndReasonLabels[i]}}, finalizations[i].value());
  }
}

void write_riders_by_state(metrics::FamilyWriter& out, const std::vector<PresencePtr>& riders) {
  // Every label starts at zero, so states that no rider has are still written as zero samples.
  std::array<std::uint64_t, kRiderStateLabels.size()> counts{};
  for (const auto& presence : riders) ++counts[label_index(kRiderStateLabels, presence->state)];
  for (std::size_t i = 0; i < kRiderStateLabels.size(); ++i) {
    out.sample({{"state", kRiderStateLabels[i]}}, counts[i]);
  }
}

}  // namespace korvane::live
