// Stand-in for the daemon's launcher: loads libremote_screen.so from its own
// folder and returns what its process entry returns.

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
    return entry ? entry() : 1;
}
