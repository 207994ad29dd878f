#include "KAVU_daemon/line_error.h"

namespace daemon_impl {

void line_error(pelk::exception& e, const char* text, int line) {
    e = daemon_client::make_error(text ? text : "", line);
}

} // namespace daemon_impl

namespace daemon_client {

pelk::exception make_error(const std::string& message, int line) {
    return pelk::exception(message + " (line:" + std::to_string(line) + ")");
}

} // namespace daemon_client
