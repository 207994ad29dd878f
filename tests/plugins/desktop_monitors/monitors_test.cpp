// "monitors" answered by a loaded copy with the mock desktop driver's
// monitors, configured in the private /etc.

#include "flag/registry.h"
#include "tests/support/flag_profile.h"
#include "tests/support/forked.h"
#include "tests/support/mock_desktop_config.h"
#include "tests/support/private_etc.h"
#include "tests/support/stand_in_host.h"

#include <gtest/gtest.h>

namespace {

TEST(desktop_monitors, mock_monitors_answer_monitors_when_the_flag_is_on) {
    REQUIRE_PRIVATE_ETC();
    test_support::mock_desktop_config config;
    config.monitor("right", 640, 480, 0, "255");
    config.monitor("left", 800, 600, 0, "0");
    config.monitor("broken", 0, 600, 0, "0");  // not usable: no width
    for (const bool on : {true, false}) {
        const int status = test_support::run_forked([on] {
            std::map<std::string, std::string> stored;
            if (on) stored[flag::normalize_name("2024-12-05 LIB-1506 implement mock kavu desktop driver")] = "true";
            test_support::flag_registry flags(false, stored);
            test_support::stand_in_host host(9, nullptr, &flags.registry);
            void* lib = test_support::open_plugin(PROBE_PLUGIN);
            if (test_support::load_plugin(lib, &host) != 0) return 2;
            const auto answer = host.root.child_node("desktop").request("monitors", {}).get();
            // No display here: without the mock driver the list is empty.
            return answer.to_javascript_string() == (on ? "[\"left\",\"right\"]" : "[]") ? 0 : 1;
        });
        EXPECT_TRUE(test_support::exited_with(status, 0)) << "flag " << on;
    }
}

} // namespace
