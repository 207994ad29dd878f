#include "plugins/desktop/src/socket_services.h"

namespace desktop {

socket_services& services() {
    static socket_services* const s = new socket_services;  // never freed: sockets may outlive statics
    return *s;
}

} // namespace desktop
