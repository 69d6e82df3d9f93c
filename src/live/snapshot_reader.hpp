// The fast way in for the most frequent message: a `ride_snapshot` read from its text
// straight into RideSnapshotData, with no document in between and, once the buffer's
// strings have grown to their size, no allocation.
//
// It takes only messages that are valid snapshots under exactly the rules of
// parse_ride_snapshot. Everything else — another type, a missing, null or malformed
// member, a known member given twice, text that is not one JSON document — it declines,
// and the caller goes the general way (document, type dispatch, parse_ride_snapshot),
// which answers or refuses as it always has. So the fast way can only ever agree with the
// general one.
#pragma once

#include "live/protocol.hpp"

#include <string_view>

namespace korvane::live {

// True when `text` is a valid ride_snapshot; `out` then holds it (every member, defaults
// included). When false, `out` holds nothing of use.
bool read_ride_snapshot(std::string_view text, RideSnapshotData& out);

}  // namespace korvane::live
