// Export of libremote_files: the host's plug-in entry.

#include "pelk/logger.h"

#define REMOTE_EXPORT extern "C" __attribute__((visibility("default")))

// The host binding is not in place yet: refuse the load.
REMOTE_EXPORT int load_plugin_v4(void* host) {
    pelk::logger lg("file_transfer");
    if (!host) {
        lg.log("load_plugin_v4: no host interface");
        return 1;
    }
    lg.log("load_plugin_v4: host binding unavailable");
    return 1;
}
