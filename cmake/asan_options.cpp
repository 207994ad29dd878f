// AddressSanitizer's settings for every program of a sanitized build, so
// that test children and the helper processes they start get them too.

extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    // This toolchain's runtime takes a dynamic TLS block of this glibc that
    // happens to start 16 bytes into a page for an old layout and records a
    // range of garbage, which the leak checker's tracer then reads and
    // crashes on. Without the interception the checker still reaches those
    // blocks: they are heap blocks found through each thread's own TLS.
    return "intercept_tls_get_addr=0";
}
