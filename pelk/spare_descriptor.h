#pragma once
// Accepting on a listening socket when the process may run out of
// descriptors. One descriptor is held back; when accept fails for want of
// one, it is given up to take the waiting connection, which is refused at
// once (its peer learns, and the loop does not spin on it), then taken again.

namespace pelk {

class spare_descriptor {
public:
    using refuse_fn = void (*)(int connection, void* context);

    spare_descriptor() = default;
    spare_descriptor(const spare_descriptor&) = delete;
    spare_descriptor& operator=(const spare_descriptor&) = delete;
    ~spare_descriptor();

    bool held() const { return fd_ != -1; }
    // Takes the spare when none is held (at first, or when another thread
    // had the place a refusal freed); an accept loop calls it before each
    // wait, so it is held again as soon as descriptors come back.
    void refill();
    // accept4 with close-on-exec, interrupted calls repeated. Returns the
    // connection, or -1. When descriptors have run out, the connection
    // waiting is taken with the spare, handed to refuse (for its log) and
    // closed. wait_first is set when nothing could be taken or the spare
    // could not be taken back: the caller pauses before accepting again.
    int accept(int listen_fd, refuse_fn refuse, void* context, bool& wait_first);

private:
    int fd_ = -1;
};

} // namespace pelk
