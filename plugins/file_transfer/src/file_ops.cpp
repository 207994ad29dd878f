#include "plugins/file_transfer/src/file_ops.h"

namespace ft_file {

namespace {

class dropping_file_ops final : public file_ops {
public:
    void on_rpc(netbuf&) override {}
    void close() override {}
};

} // namespace

pelk::refc_obj<file_ops> alloc_file_ops(const pelk::refc_obj<ft::transfer_session>&,
                                        const pelk::refc_obj<ft_common::v4_ifc>&) {
    return pelk::refc_obj<file_ops>(new dropping_file_ops);
}

} // namespace ft_file
