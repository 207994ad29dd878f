// Stand-in for the daemon's launcher: loads libremote_screen.so from its own
// folder and returns what its process entry returns.
//
// An exit status holds 0 to 255, while the entry also returns larger codes
// (the agent's 1581 and 1621, the service's 1542, the unit tasks' 14xx and
// 15xx). Cutting them to their low byte would make them look like others
// (1621 as the tool's 85), so such a code is written in full to stderr as
// "exit code: N" and the status is 255, which no code that fits uses.

#include <dlfcn.h>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

int main() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    void* lib = ::dlopen((dir + "/libremote_screen.so").c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<int (*)()>(::dlsym(lib, "KavuDaemon"));
    if (!entry) return 1;
    const int code = entry();
    if (code >= 0 && code < 255) return code;
    std::fprintf(stderr, "exit code: %d\n", code);
    return 255;
}
