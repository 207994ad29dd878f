#pragma once
// The anonymous memory file behind the metrics block.

#include <sys/types.h>

namespace pelk::metric::detail {

// The system calls tried in turn; tests swap them to reach the fallbacks.
struct memory_file_calls {
    int (*memfd)(const char* name, unsigned int flags);
    int (*open_tmpfile)(const char* dir, int flags, mode_t mode);
    int (*make_temp)(char* name_template, int flags);
};
extern memory_file_calls memory_file;

// A memory file with no name in the file system: memfd "KAVU_METRICS", else
// an O_TMPFILE in "/dev/shm", else a "/dev/shm/kavu-buffer-" file unlinked at
// once. -1 (errno set) when none can be made.
int open_memory_file();

} // namespace pelk::metric::detail
