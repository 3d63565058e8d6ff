#include "common/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrow {

void RunThisThreadInTheBackground() {
    // On Linux a priority set for a thread's id holds for that thread alone.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) {
        return;
    }
    (void)::setpriority(PRIO_PROCESS, thread, std::min(19, current + BackgroundNiceSteps));
}

} // namespace kestrow
