// Exports of libremote_screen: the host's plug-in entry and the service
// daemon's process entry.

#include "pelk/logger.h"

#define REMOTE_EXPORT extern "C" __attribute__((visibility("default")))

// The host binding is not in place yet: refuse the load rather than run
// half-initialised.
REMOTE_EXPORT int load_plugin_v4(void* host) {
    pelk::logger lg("desktop");
    if (!host) {
        lg.log("load_plugin_v4: no host interface");
        return 1;
    }
    lg.log("load_plugin_v4: host binding unavailable");
    return 1;
}

REMOTE_EXPORT int KavuDaemon() {
    pelk::logger lg("kavu_daemon");
    lg.log("daemon entry unavailable");
    return 1;
}
