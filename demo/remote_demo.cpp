// The first part of the demonstration: what each plug-in registers with a
// stand-in host when the host loads it, and the flag settings string the
// flag tool receives. The session, the codec and a file transfer follow as
// programs of their own (scripts/demo).

#include "tests/support/fixed_flag_item.h"
#include "tests/support/flag_profile.h"
#include "tests/support/stand_in_host.h"
#include "tools/toggle_recorder/src/proxy_storage.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Names quoted, as the host sees them; nothing when there are none.
void print_list(const std::string& what, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::printf("  %s:", what.c_str());
    for (const auto& n : names) std::printf(" \"%s\"", n.c_str());
    std::printf("\n");
}

// A host for one loaded copy, with a runtime table of its own (log lines are
// kept apart by copy); the plug-in holds both for the process's life.
struct host_copy {
    explicit host_copy(int n) : copy(n) { test_support::fill_recording_hooks(table, n); }
    int copy;
    test_support::runtime_table table{24};
    test_support::flag_registry flags{false};
    test_support::stand_in_host host{9, table.get(), &flags.registry};
};

// Loads the plug-in as the host does and lists what it registered.
bool show_plugin(const char* file, host_copy& c) {
    const int loaded =
        test_support::load_plugin(test_support::open_plugin(std::string(REMOTE_LIB_DIR) + "/" + file), &c.host);
    std::printf("%s: load_plugin_v4 returns %d\n", file, loaded);
    std::vector<std::string> names;
    for (const auto& [name, plugin] : c.host.session_plugins) names.push_back(name);
    print_list("session plug-in", names);
    print_list("requests answered on the host's state", c.host.root.callback_names());
    for (const auto& name : names)
        print_list("requests answered on \"" + name + "\"", c.host.root.child_node(name).callback_names());
    names.clear();
    for (const auto& [name, value] : c.host.counters) names.push_back(name);
    print_list("object counters", names);
    print_list("host callbacks", c.host.callback_names());
    for (const auto& w : c.host.root.setting_writes())
        std::printf("  setting written: \"%s\" = %s\n", w.key.c_str(), w.json.c_str());
    names.clear();
    for (const auto& w : c.host.root.watch_calls()) names.push_back(w.key);
    print_list("settings watched", names);
    print_list("host interfaces asked for", c.host.queried);
    std::lock_guard lock(test_support::calls().mutex);
    for (const auto& l : test_support::calls().copy_log_lines[c.copy]) std::printf("  log: %s\n", l.c_str());
    return loaded == 0;
}

// Records what a registry's store receives.
class printing_registry final : public flag::init_item_api {
public:
    flag::item_api* find_item(const char*) override { return nullptr; }
    flag::item_api* declare_tagged(bool, const char*, const char*, bool) override { return nullptr; }
    flag::item_api* declare(const char*, bool) override { return nullptr; }
    flag::item_api* declare_ex(bool, const char*, bool) override { return nullptr; }
    void for_each_active(void*, flag::item_callback) override {}
    void store(const char* text, const flag::item_api& item) override {
        std::printf("  store %-12s -> %s\n", text,
                    item.is_default() ? "(back to default)" : item.value() ? "\"true\"" : "\"false\"");
    }
    flag::item_api* declare_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, flag::item_callback) override {}
    void for_each_issue(void*, flag::issue_callback) override {}
};

using set_item = test_support::fixed_flag_item;

void flags() {
    std::printf("\n== Flag settings string (what toggle_recorder receives through pkexec)\n");
    toggle_recorder::memory::proxy_storage store;
    store.store("2024-02-15 LIB-1435 use constexpr verbose logs", set_item(true, false));
    store.store("2023-09-19 LIB-1388 dll full path", set_item(false, true));
    const std::string settings = store.save();
    std::printf("  %s\n", settings.c_str());
    printing_registry registry;
    store.load(&registry, settings);
    try {
        store.load(&registry, settings + "&Bad=CT");
    } catch (const std::exception& e) {
        std::printf("  \"...&Bad=CT\" is refused whole: %s\n", e.what());
    }
}

} // namespace

int main() {
    std::printf("== What each plug-in registers when a stand-in host loads it\n");
    host_copy screen_host(0), files_host(1);
    const bool screen = show_plugin("libremote_screen.so", screen_host);
    const bool files = show_plugin("libremote_files.so", files_host);
    flags();
    // Ends as a host does, without running destructors: a plug-in keeps what
    // it registered with its host for the life of the process.
    std::fflush(stdout);
    std::_Exit(screen && files ? 0 : 1);
}
