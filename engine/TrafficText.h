#pragma once

#include "bundle/Traffic.h"

#include <string>
#include <vector>

namespace kestrow {

// Where this computer's bundles to a computer stand: "waiting", "refused"
// (one that waits was refused), "delivered" or "expired" (the last one that
// no longer waits), or "none".
std::string DeliveryState(const TComputerTraffic& traffic);
// The same in the user's language.
std::string DeliveryStateText(const TComputerTraffic& traffic);

// The lines the information box shows for each other computer: its name and
// that state, then the files waiting to it and from it.
std::vector<std::string> TrafficLines(const std::vector<TComputerTraffic>& traffic);

} // namespace kestrow
