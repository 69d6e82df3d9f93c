// A ride's samples handed out in log order, as often as a reader asks: each call walks the
// log again, so that readers that need two passes (zones after the FTP, a TCX lap before
// its track points) never hold a whole log.
#pragma once

#include "storage/ride_store.hpp"

#include <functional>
#include <span>
#include <string>

namespace korvane {

using SampleVisitor = std::function<void(const RideSample&)>;
using SampleSource = std::function<void(const SampleVisitor&)>;

// The samples of a list that the caller keeps alive.
inline SampleSource samples_of(std::span<const RideSample> samples) {
  return [samples](const SampleVisitor& visit) {
    for (const RideSample& sample : samples) visit(sample);
  };
}

// The samples of a ride's log, read block by block on each pass.
inline SampleSource log_samples(const RideStore& store, std::string ride_id) {
  return [&store, ride_id = std::move(ride_id)](const SampleVisitor& visit) {
    store.for_each_sample(ride_id, [&](RideSample& sample) { visit(sample); });
  };
}

}  // namespace korvane
