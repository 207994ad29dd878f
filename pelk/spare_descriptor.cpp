/*
 * Accepts connections while holding one spare descriptor on /dev/null, given up when descriptors
 * run out so the waiting connection can be taken and closed, then reopened.
 */
#include "pelk/spare_descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelk {

namespace {

int accept_once(int listen_fd) {
    int c;
    do {
        c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    return c;
}

} // namespace

spare_descriptor::~spare_descriptor() {
    if (fd_ != -1) ::close(fd_);
}

void spare_descriptor::refill() {
    if (fd_ == -1) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int spare_descriptor::accept(int listen_fd, refuse_fn refuse, void* context, bool& wait_first) {
    wait_first = false;
    const int c = accept_once(listen_fd);
    // Success, or any error other than running out of descriptors, goes straight back to the
    // caller.
    if (c >= 0 || (errno != EMFILE && errno != ENFILE)) return c;
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
    const int refused = accept_once(listen_fd);
    if (refused >= 0) {
        if (refuse) refuse(refused, context);
        ::close(refused);
    }
    refill();
    wait_first = refused < 0 || fd_ == -1;
    return -1;
}

} // namespace pelk
