#pragma once

#include "common/UtcTime.h"

#include <cstdint>
#include <filesystem>

namespace kestrow {

// The sequence a sender seals into each bundle, so that a receiver can tell
// a newer bundle from an older one put back in the bucket. It only grows: it
// is kept in the private state folder, and each bundle takes one above the
// last one taken and at least the time floor (microseconds since 1970 by
// this computer's clock), so that a sender whose state was lost (reinstalled,
// a new home folder) starts above every sequence it took before, unless its
// clock was set ahead then.

// The floor at this time.
uint64_t SequenceFloorAt(TUtcTime now);

// Takes the next sequence and writes it durably before it is returned: a
// sequence is never taken twice, even across a crash. Throws
// std::runtime_error, naming the file, when it cannot be written. Only the
// holder of the send lock calls it.
uint64_t TakeSendSequence(TUtcTime now = UtcNow());

// The last sequence taken (0 for none).
uint64_t LastSendSequence();

std::filesystem::path SendSequencePath();

} // namespace kestrow
