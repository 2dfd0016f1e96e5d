#include "platform/process.hpp"

#include <sys/prctl.h>

namespace vantra::platform {

void keep_memory_private() {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace vantra::platform
