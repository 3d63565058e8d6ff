#pragma once

namespace kestrow {

// How far below the program's own priority the threads that compress,
// unpack and hash a bundle run (in nice steps).
inline constexpr int BackgroundNiceSteps = 10;

// Lets the calling thread give way to the rest of the desktop: it keeps every
// idle core busy, but a window of this program (or any other) that wakes up
// runs first. Best effort: a thread that cannot be lowered runs as it was.
void RunThisThreadInTheBackground();

} // namespace kestrow
