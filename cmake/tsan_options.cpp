// ThreadSanitizer's settings for every program of a thread-sanitized build,
// so that test children and the helper processes they start get them too.

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    // Tests fork children from threaded processes; the children go on.
    return "die_after_fork=0";
}

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    // After its I/O-error exit handler returns, libX11 (and libXext's
    // requests through it) unlock the lost display's lock on their own error
    // path: not ours to mend.
    return "mutex:libX11.so\n"
           "mutex:libXext.so\n";
}
