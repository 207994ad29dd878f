// Log routing of a bound host table, in forked children (binding is once
// per process).

#include "pelk/abi/rpt_api.h"
#include "pelk/init.h"
#include "pelk/logger.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"

#include <gtest/gtest.h>

namespace {

// Receives the line that host_log_adapter hands to its continuation, to check it is passed on
// unchanged.
std::string continued;
void remember(const char* line, size_t length) { continued.assign(line, length); }

// Runs in a forked child because binding happens once per process; each non-zero return names the
// check that failed.
TEST(host_log, adapter_drops_the_prefix_and_line_ends) {
    const int status = test_support::run_forked([] {
        test_support::runtime_table table(16);
        test_support::fill_recording_hooks(table);
        pelk::init bind(table.get());
        // Stored for versions 16 to 21.
        if (pelk::rpt::bound(pelk::rpt::log_write_prefix) != reinterpret_cast<void*>(&pelk::host_log_adapter))
            return 1;
        // With a prefix length of 4, "ipc:", the space after it and the "\r\n" ending are dropped,
        // leaving "sent". The continuation still gets the full original line.
        pelk::host_log_adapter("ipc: sent\r\n", 11, 4, remember);
        pelk::host_log_adapter("ab", 2, 5, nullptr);  // prefix longer than the line: kept whole
        // An ordinary logger write also arrives through the host's writer as "name: text".
        pelk::logger("x").write(0, "through the filter");
        auto& c = test_support::calls();
        std::lock_guard lock(c.mutex);
        const std::vector<std::string> want{"sent", "ab", "x: through the filter"};
        if (c.log_lines != want) return 2;
        return continued == "ipc: sent\r\n" ? 0 : 3;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
}

TEST(host_log, version_22_keeps_the_hosts_prefix_writer) {
    const int status = test_support::run_forked([] {
        test_support::runtime_table table(22);
        test_support::fill_recording_hooks(table);
        pelk::init bind(table.get());
        // From version 22, the bound entry is no longer the adapter, and the child returns 0 in
        // that case.
        return pelk::rpt::bound(pelk::rpt::log_write_prefix) != reinterpret_cast<void*>(&pelk::host_log_adapter)
                   ? 0
                   : 1;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << status;
}

} // namespace
