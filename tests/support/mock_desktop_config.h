#pragma once
// The mock desktop's monitors in the system configuration, for tests that
// run inside the private /etc (private_etc.sh): each test starts and ends
// with no mock monitor configured.

#include "pelk/config.h"

#include <filesystem>
#include <string>

namespace test_support {

class mock_desktop_config {
public:
    mock_desktop_config() { clear(); }
    ~mock_desktop_config() { clear(); }
    mock_desktop_config(const mock_desktop_config&) = delete;
    mock_desktop_config& operator=(const mock_desktop_config&) = delete;

    // Writes one value file of a monitor ("width", "height", "offset_y", "color").
    void set(const std::string& monitor, const std::string& value, const std::string& text) {
        pelk::set_config_string_ex(pelk::config_system, folder + "/" + monitor + "/" + value, text, false);
    }
    void monitor(const std::string& name, int w, int h, int offset_y, const std::string& colour) {
        set(name, "width", std::to_string(w));
        set(name, "height", std::to_string(h));
        set(name, "offset_y", std::to_string(offset_y));
        set(name, "color", colour);
    }
    void clear() {
        std::error_code ignored;
        std::filesystem::remove_all(pelk::config_path(pelk::config_system, folder), ignored);
    }

    const std::string folder = "Mock KAVU Desktop Driver";
};

} // namespace test_support
