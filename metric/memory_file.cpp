#include "metric/memory_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pelk::metric::detail {

namespace {
int sys_memfd(const char* name, unsigned int flags) { return ::memfd_create(name, flags); }
int sys_open_tmpfile(const char* dir, int flags, mode_t mode) { return ::open(dir, flags, mode); }
int sys_make_temp(char* name_template, int flags) { return ::mkostemp(name_template, flags); }
} // namespace

memory_file_calls memory_file = {&sys_memfd, &sys_open_tmpfile, &sys_make_temp};

int open_memory_file() {
    // Sealing lets a reader that is handed the descriptor map it without
    // being able to shrink it under the writer (which would fault on access).
    int fd = memory_file.memfd("KAVU_METRICS", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 || errno != ENOSYS) return fd;
    fd = memory_file.open_tmpfile("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    if (fd >= 0) return fd;
    if (errno != ENOENT && errno != EISDIR && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    char name[] = "/dev/shm/kavu-buffer-XXXXXX";
    fd = memory_file.make_temp(name, O_CLOEXEC);
    if (fd < 0) return -1;
    if (::unlink(name) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace pelk::metric::detail

