#pragma once
// What the plug-in fuzz targets share: the runtime over the recording hooks
// (crash reports left to the host) with the stand-in host installed once, the log lines dropped after each
// input, and arguments read from the input.

#include "pelk/init.h"
#include "pelk/json.h"
#include "plugins/common/plugin_host.h"
#include "tests/support/stand_in_host.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace fuzz_plugin_harness {

inline void require(bool ok) {
    if (!ok) std::abort();
}

// The host reports crashes itself: the runtime then prepares no report of
// its own, whose system texts start "uname" and "lsb_release" at every run.
inline bool host_reports_crashes(const char*) { return true; }

struct environment {
    environment() {
        test_support::fill_recording_hooks(table);
        table.set(pelk::rpt::crash_report, reinterpret_cast<const void*>(&host_reports_crashes));
        test_support::share_netbuf_table(table);
        require(pelk::init_runtime(table.get()));
        plugin::set_host(&host);
    }
    test_support::runtime_table table{24};
    test_support::stand_in_host host{9, nullptr, nullptr};
};

// A JSON value from the text, or the text itself when it is not JSON.
inline veskjson::element argument_of(const std::string& text) {
    veskjson::element e;
    try {
        e.parse(text);
    } catch (...) {
        e.set_string() = text;
    }
    return e;
}

// The recorded log lines would grow with every input.
inline void clear_log_lines() {
    std::lock_guard lock(test_support::calls().mutex);
    test_support::calls().log_lines.clear();
    test_support::calls().copy_log_lines[0].clear();
}

} // namespace fuzz_plugin_harness
