#pragma once

#include <string>

namespace kestrow {

// The steps of the bundle protocol that change something that outlives the
// process: every request that writes to or deletes from the bucket, and every
// record written, file renamed or folder flushed on this computer. Each
// passes through one hook, before and after it, which tests set to stop the
// process or make the step fail at any one of them (crash-point testing).
// With no hook set, a step costs a test of one pointer.

enum class TStepMoment { smBefore, smAfter };

// What the hook asks of the step.
enum class TStepVerdict {
    svGoOn,
    // Before a step on this computer: it fails as it would on a full disk.
    svNoSpace,
    // After a request to the bucket: the server applied it, but its answer is
    // lost on the way back, as when the connection drops.
    svLoseAnswer,
};

// kind: "request", "write", "rename", "link", "unlink", "flush", "trash";
// subject: what the step works on ("PUT ALPHA_manifest.json", a file name).
using TStepHook = TStepVerdict (*)(const char* kind, const std::string& subject, TStepMoment moment);

// Sets the hook for the whole process (nullptr: none). Tests only.
void SetStepHook(TStepHook hook);

TStepVerdict PassStep(const char* kind, const std::string& subject, TStepMoment moment);

} // namespace kestrow
