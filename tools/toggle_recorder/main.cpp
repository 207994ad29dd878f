// toggle_recorder: writes feature-flag settings into the system-wide flag
// store. The store is not in place yet, so every request fails and nothing
// is written.

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 1;
}
