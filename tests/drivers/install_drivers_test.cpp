#include "drivers/install_drivers.h"

#include "KAVU/desktop_driver.h"
#include "KAVU/driver_factory.h"
#include "flag/item.h"
#include "tests/support/error_text.h"
#include "tests/support/forked.h"
#include "tests/support/mock_desktop_config.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::error_text;

// The hooks are process-wide, so the installation runs in a child; each
// step that goes wrong exits with its own code.
TEST(InstallDrivers, CodecReachesTheMockDriverOnlyOnceInstalled) {
    REQUIRE_PRIVATE_ETC();
    test_support::mock_desktop_config config;
    config.monitor("b", 1280, 1024, 56, "1");
    config.monitor("a", 1920, 1080, 0, "2");
    config.monitor("bad", 10, 10, 0, "3");
    config.set("bad", "height", "abc");

    const int status = test_support::run_forked([] {
        std::vector<std::string> names;
        if (kavu::list_mock_monitor_names(names)) return 1;
        const std::string missing = pelk::error_in("alloc_mock_desktop_driver").what();
        if (error_text([&] { kavu::alloc_mock_desktop_driver({"a"}); }) != missing)
            return 2;

        kavu_linux::install_drivers();
        kavu_linux::install_drivers();
        // The encoder's list holds every configured name.
        if (!kavu::list_mock_monitor_names(names)) return 3;
        if (names != std::vector<std::string>{"a", "b", "bad"}) return 4;

        // Selection numbers the usable monitors only.
        flag::testing::pin("2024-12-05 LIB-1506 implement mock kavu desktop driver", true);
        auto d = kavu::alloc_mock_desktop_driver(names);
        kavu::encoder_settings s;
        s.select_monitor = 1;
        d->update(s);
        d->select_monitor();
        pelk_abi::Rect area;
        if (!d->get_info(&area, nullptr) || area != pelk_abi::Rect{0, 0, 1280, 1024}) return 5;

        auto other = kavu::alloc_mock_desktop_driver(names);
        s.select_monitor = 2;
        other->update(s);
        if (error_text([&] { other->select_monitor(); }) != "invalid monitor specified") return 6;
        return 0;
    });
    EXPECT_TRUE(test_support::exited_with(status, 0)) << "wait status " << status;
}

} // namespace
