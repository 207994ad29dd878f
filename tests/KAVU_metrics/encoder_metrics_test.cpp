// The encoder's metrics, through a manager installed before the codec runs.
// The codec keeps its handles for the rest of the process from their first
// use, so each test works in a child of a parent that never runs the codec:
// keep it so for every test of this program.

#include "tests/KAVU/encoder_fixture.h"

#include "metric/manager.h"
#include "tests/support/forked.h"

#include <memory>
#include <sstream>
#include <string>

namespace encoder_test {
namespace {

// A batch queued behind the close is dropped unparsed and unrecorded, where
// one before it counts in "_kavu.enc.rec_bytes": a host that closed the
// stream is not reached through its metrics any more.
TEST(encoder_close, batches_behind_the_close_are_neither_parsed_nor_recorded) {
    const std::string failures = test_support::failures_in_child([](std::ostringstream& out) {
        static std::unique_ptr<pelk::metric::manager_implementation> store(pelk::metric::create_local_manager());
        pelk::metric::set_manager(store.get());
        auto t = pelk::make_refc<recording_transport>();
        auto e = pelk::make_refc<test_encoder>(t, pelk::make_refc<test_support::scripted_desktop_driver>(16, 8),
                                               pelk::make_refc<recording_board>(), pelk::make_refc<recording_board>());
        const auto received = [&] {
            int32_t total = -1;
            int64_t sum = -1;
            if (auto* m = store->get_or_create("_kavu.enc.rec_bytes", nullptr)) m->totals(&total, &sum);
            return std::to_string(total) + " batches, " + std::to_string(sum) + " bytes";
        };
        const auto output = [&] { return t->get(&recording_transport::out).size(); };
        e->start();
        if (!eventually([&] { return output() == 12; })) out << "no version line; ";
        netbuf version = client_msg().version("RFB 003.008\n").take();
        e->received(version);
        if (!eventually([&] { return output() == 14; })) out << "version not answered; ";
        if (received() != "1 batches, 12 bytes") out << "before the close: " << received() << "; ";
        e->close();
        if (!eventually([&] { return t->get(&recording_transport::closes) == 1; })) out << "not closed; ";
        netbuf choice = client_msg().u8(1).take();
        e->received(choice);
        e->drain();
        if (output() != 14) out << "parsed after the close; ";
        if (received() != "1 batches, 12 bytes") out << "after the close: " << received();
    });
    EXPECT_EQ(failures, "");
}

} // namespace
} // namespace encoder_test
