#include "plugins/file_transfer/src/send_start.h"

#include "pelk/exception.h"

namespace ft {

std::string start_send_transfer(const pelk::refc_obj<transfer_session>&, int32_t, const std::vector<std::string>&,
                                const std::string&, bool, const std::string&, const std::string&) {
    throw pelk::error_in("start_send_transfer");
}

void start_send(const pelk::refc_obj<transfer_session>&, const send_request&) { throw pelk::error_in("start_send"); }

} // namespace ft
