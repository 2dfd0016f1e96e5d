#pragma once

namespace vantra::platform {

// Keeps the process's memory, where the password lies while a command runs, out of core dumps
// and out of reach of other processes of the user (Linux: not dumpable, so no core file and no
// ptrace attach without privileges).
void keep_memory_private();

}  // namespace vantra::platform
