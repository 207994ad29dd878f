// What a loaded copy of the desktop plug-in registers with the stand-in
// host, and sessions made through the registered factory. Each scenario runs
// in a child process: the binding happens once per process.

#include "KAVU/quality_preset.h"
#include "pelk/packet.h"
#include "flag/registry.h"
#include "tests/support/flag_profile.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

using test_support::calls;
using veskjson::element;

// The text the schema must hold when the direct-keys flag is off. It is compared verbatim,
// spelling included, so it must match the plug-in's text character for character.
const std::string direct_keys_text =
    "Keyboard shortcuts passed to the remote computer which are not translated to UNICODE characters. Keys must "
    "be preceeded with VK_. For example, when VK_CTRL+VK_ALT+VK_W key combination is defined, the keyboard "
    "shortcut CTRL+ALT+W will not result in | character on the remote computer";
// Full flag names as the registry knows them. The schema test passes them through
// flag::normalize_name to force their values.
const char* const best_quality_flag = "2024-06-14 VAVUVAZEV-6647 switch to best_quality desktop stream by default";
const char* const direct_keys_flag = "2022-10-10 VAVUVAZEV-6131 update direct keys setting text";

// Runs the scenario in a forked child and returns the collected failure text, which is empty on
// success.
std::string in_child(const std::function<void(std::ostringstream&)>& scenario) {
    return test_support::failures_in_child(scenario);
}


// Prints each string in brackets, so failed vector checks show their contents; an empty vector
// prints nothing.
std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& v) {
    for (const auto& s : v) out << "[" << s << "]";
    return out;
}

// Same lookup as in the handshake scenarios: a missing symbol throws instead of yielding null.
template <typename Fn>
Fn probe(void* library, const char* name) {
    auto fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (!fn) throw std::runtime_error(std::string("missing ") + name);
    return fn;
}

// Reads the key into an element and renders it as JavaScript text. It answers "missing" when the
// read fails, so an absent key never equals real JSON text.
std::string json_of(test_support::state_tree_node& node, const std::string& key) {
    element v;
    return node.read(key, v) ? v.to_javascript_string() : "missing";
}

// A loaded copy with its own table and host.
struct loaded_copy {
    // Same setup as a handshake side but with no timer hooks served. host takes table.get() and
    // relies on table being declared first.
    loaded_copy(const std::string& path, flag::init_item_api* flags, int copy = 0)
        : host(9, table.get(), flags) {
        test_support::fill_recording_hooks(table, copy);
        test_support::share_netbuf_table(table);
        library = test_support::open_plugin(path);
        loaded = test_support::load_plugin(library, &host);
    }
    test_support::runtime_table table{24};
    test_support::stand_in_host host;
    void* library = nullptr;
    int loaded = -1;
};

// Listed in the order the host must receive them; the first test checks them index by index. Index
// 4, desktop_actions_count, is the one expected at 1 once the copy is loaded.
const char* const counter_names[] = {"restart_enabled_changed_count", "desktop_socket_count",
                                     "desktop_socket_options_count",  "desktop_session_count",
                                     "desktop_actions_count",         "desktop_kavu_trans_count",
                                     "desktop_kavu_sink_count",       "kavu_input_proxy_obj_count",
                                     "kavu_native_obj_count"};

TEST(desktop_registration, registers_counters_callbacks_and_settings_in_both_flag_profiles) {
    // false is the profile with the code's defaults, true the known list. Each runs in its own
    // child, because the binding happens once per process.
    for (bool listed : {false, true}) {
        EXPECT_EQ(in_child([listed](std::ostringstream& failures) {
                      test_support::flag_registry flags(listed);
                      loaded_copy c(PROBE_PLUGIN, &flags.registry);
                      CHILD_CHECK_EQ(c.loaded, 0);
                      auto& host = c.host;
                      // Exactly nine counters. The loop bound also stops at 9, so counter_names is
                      // never read past its end if the size is wrong.
                      CHILD_CHECK_EQ(host.counters.size(), size_t{9});
                      for (size_t i = 0; i < host.counters.size() && i < 9; ++i) {
                          CHILD_CHECK_EQ(host.counters[i].first, std::string(counter_names[i]));
                          CHILD_CHECK_EQ(*host.counters[i].second, i == 4 ? 1 : 0);
                      }
                      // After load, the "desktop" branch carries only the "monitors" callback.
                      // "config" exists with no reference held, root is attached once, and one
                      // session plugin named "desktop" is registered.
                      CHILD_CHECK_EQ(host.root.child_node("desktop").callback_names(), std::vector<std::string>{"monitors"});
                      CHILD_CHECK_EQ(host.root.has_child("config"), true);
                      CHILD_CHECK_EQ(host.root.child_node("config").refs.load(), 0);
                      CHILD_CHECK_EQ(host.root.attaches.load(), 1);
                      CHILD_CHECK_EQ(host.session_plugins.count("desktop"), size_t{1});
                      // The known list turns both schema flags on; the code's defaults are off.
                      const bool best_quality = flags.registry.find_item(best_quality_flag)->value();
                      const bool direct_keys = flags.registry.find_item(direct_keys_flag)->value();
                      CHILD_CHECK_EQ(best_quality, listed);
                      CHILD_CHECK_EQ(direct_keys, listed);
                      // With the direct-keys flag on, the text is empty; with it off, it is the
                      // verbatim text above.
                      CHILD_CHECK_EQ(host.root.text("settings.schema.desktop.direct_keys.text"),
                               direct_keys ? std::string() : direct_keys_text);
                      // Best quality on leaves both defaults empty; off sets both to "high_speed".
                      const std::string quality_default = best_quality ? "" : "high_speed";
                      CHILD_CHECK_EQ(host.root.text("settings.schema.desktop.view_quality.default"), quality_default);
                      CHILD_CHECK_EQ(host.root.text("settings.defaults.desktop.view_quality"), quality_default);
                      element values;
                      const bool has_values = host.root.read("settings.schema.desktop.view_quality.values", values);
                      CHILD_CHECK_EQ(has_values, best_quality);
                      // A missing array becomes the described presets but the two defaults.
                      if (has_values) CHILD_CHECK_EQ(values.array_ptr()->size(), size_t{13});

                      // The manifest getter answers one block.
                      auto manifest = host.session_plugins["desktop"].manifest;
                      int32_t n1 = 0, n2 = 0;
                      // The getter fills a length and returns a pointer. Two calls must return the
                      // same pointer and the same length. The block must parse as one element that
                      // uses every byte, leaving block.size() at 0.
                      const void* b1 = manifest(&n1);
                      CHILD_CHECK_EQ(b1 == manifest(&n2), true);
                      CHILD_CHECK_EQ(n1, n2);
                      netbuf block(std::string(static_cast<const char*>(b1), static_cast<size_t>(n1)));
                      element m;
                      m.pop(block, false);
                      CHILD_CHECK_EQ(block.size(), 0);
                      CHILD_CHECK_EQ(m.get_string_at("info.name"), std::string("desktop"));

                      // Requests on "desktop": no monitors without a display; others null.
                      auto& desktop = host.root.child_node("desktop");
                      // With no display the "monitors" request answers an empty array. A request
                      // for any other name, made with "monitors" as the third argument, answers
                      // null.
                      CHILD_CHECK_EQ(desktop.request("monitors", element()).get().to_javascript_string(), std::string("[]"));
                      CHILD_CHECK_EQ(desktop.request("anything", element(), "monitors").get().is_null(), true);
                  }),
                  "")
            << (listed ? "listed" : "code") << " profile";
    }
}

TEST(desktop_registration, schema_follows_the_two_flags) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // The unlisted profile, but both flags are forced to "true" through entries
                  // keyed by their normalised names.
                  test_support::flag_registry flags(false, {{flag::normalize_name(best_quality_flag), "true"},
                                                            {flag::normalize_name(direct_keys_flag), "true"}});
                  // The table and host are built by hand instead of through loaded_copy, so the
                  // schema values can be written before the plug-in loads.
                  test_support::runtime_table table(24);
                  test_support::fill_recording_hooks(table);
                  test_support::stand_in_host host(9, table.get(), &flags.registry);
                  element values;
                  // The existing array holds an "x" entry and a "high_speed" entry with its own
                  // text "kept". The direct-keys text is set to "own text".
                  values.parse("[{\"id\":\"x\",\"text\":\"X\"},{\"id\":\"high_speed\",\"text\":\"kept\"}]");
                  host.root.write("settings.schema.desktop.view_quality.values", values);
                  host.root.write_text("settings.schema.desktop.direct_keys.text", "own text");
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  // Text that is already present is kept. The view-quality default is empty, as
                  // best quality is on.
                  CHILD_CHECK_EQ(host.root.text("settings.schema.desktop.direct_keys.text"), std::string("own text"));
                  CHILD_CHECK_EQ(host.root.text("settings.defaults.desktop.view_quality"), std::string(""));
                  // The two entries, then every described preset but the two defaults.
                  element expected = values;
                  std::vector<std::map<std::string, std::string>> presets;
                  kavu::list_quality_presets(presets);
                  for (auto& p : presets) {
                      if (p["id"] == "high_speed" || p["id"] == "best_quality") continue;
                      auto& e = expected.array_ptr()->emplace_back().set_object();
                      e["id"].set_string() = p["id"];
                      e["text"].set_string() = p["text"];
                  }
                  // 2 existing entries plus 13 presets gives 15.
                  CHILD_CHECK_EQ(expected.array_ptr()->size(), size_t{15});
                  // Compared as JavaScript text, so the order of the entries and their fields must
                  // match exactly.
                  CHILD_CHECK_EQ(json_of(host.root, "settings.schema.desktop.view_quality.values"),
                           expected.to_javascript_string());
              }),
              "");
}

// Two rounds on the same loaded copy and factory, each with a fresh session and socket named s0
// and s1. The second round shows that a session made after a full teardown also leaves nothing
// behind.
TEST(desktop_registration, sessions_of_a_loaded_copy_leave_no_objects) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  test_support::flag_registry flags(false);
                  loaded_copy c(PROBE_PLUGIN, &flags.registry);
                  auto factory = c.host.session_plugins["desktop"].factory;
                  for (int round = 0; round < 2; ++round) {
                      test_support::stand_in_session session;
                      session.name = "s" + std::to_string(round);
                      test_support::stand_in_socket socket;
                      auto* plugin = factory(&session);
                      plugin->add_ref();
                      // The plugin reports interface 2 and protocol 10. Setting the peer version
                      // to 10 answers 1.
                      CHILD_CHECK_EQ(plugin->interface_version(), 2);
                      CHILD_CHECK_EQ(plugin->protocol_version(), 10);
                      CHILD_CHECK_EQ(plugin->set_remote_protocol_version(10), 1);
                      auto* sink = plugin->new_socket(&socket);
                      sink->add_ref();
                      CHILD_CHECK_EQ(sink->interface_version(), 1);
                      // While the socket is open, exactly one socket is live. Exactly one host
                      // callback exists, named after this round's session, so a registration left
                      // over from round 0 would fail round 1.
                      CHILD_CHECK_EQ(c.host.counter("desktop_socket_count"), 1);
                      CHILD_CHECK_EQ(c.host.callback_names(), std::vector<std::string>{session.name + ".desktop.stream"});
                      sink->closed();
                      sink->release();
                      plugin->close();
                      plugin->release();
                      // After teardown every counter is back to its value after load:
                      // desktop_actions_count at 1, all others at 0.
                      for (const char* name : counter_names)
                          CHILD_CHECK_EQ(c.host.counter(name), std::string(name) == "desktop_actions_count" ? 1 : 0);
                      CHILD_CHECK_EQ(session.refs.load(), 0);
                      CHILD_CHECK_EQ(socket.refs.load(), 0);
                  }
                  {
                      // The shared log, not a per-copy one, must hold the "will receive ready
                      // state" line at least once across both rounds.
                      std::lock_guard lock(calls().mutex);
                      bool ready = false;
                      for (const auto& l : calls().log_lines) ready = ready || l == "desktop: will receive ready state";
                      CHILD_CHECK_EQ(ready, true);
                  }
              }),
              "");
}

TEST(desktop_registration, two_copies_exchange_netbufs_through_the_shared_table) {
    test_support::temp_dir dir;
    // Two file copies, so two separate libraries; the check that the handles differ confirms it.
    const std::string a = (dir / "copy_a.so").string(), b = (dir / "copy_b.so").string();
    std::filesystem::copy_file(PROBE_PLUGIN, a);
    std::filesystem::copy_file(PROBE_PLUGIN, b);
    EXPECT_EQ(in_child([&](std::ostringstream& failures) {
                  test_support::flag_registry flags_a(false), flags_b(false);
                  loaded_copy copy_a(a, &flags_a.registry, 0);
                  loaded_copy copy_b(b, &flags_b.registry, 1);
                  CHILD_CHECK_EQ(copy_a.loaded, 0);
                  CHILD_CHECK_EQ(copy_b.loaded, 0);
                  CHILD_CHECK_EQ(copy_a.library != copy_b.library, true);

                  // Each copy gets its own session and socket; nothing is linked but A's forward
                  // hook.
                  test_support::stand_in_session session_a, session_b;
                  test_support::stand_in_socket socket_a, socket_b;
                  auto* plugin_a = copy_a.host.session_plugins["desktop"].factory(&session_a);
                  auto* plugin_b = copy_b.host.session_plugins["desktop"].factory(&session_b);
                  plugin_a->add_ref();
                  plugin_b->add_ref();
                  plugin_b->set_remote_protocol_version(1);  // untagged: everything is stream 0
                  auto* sink_a = plugin_a->new_socket(&socket_a);
                  auto* sink_b = plugin_b->new_socket(&socket_b);
                  sink_a->add_ref();
                  sink_b->add_ref();
                  // The host hands copy A's packet handle to copy B as it is.
                  session_a.on_forward = [sink_b](void* handle) { sink_b->data(handle); };
                  // A shows the desktop with false. Copy B's own log (index 1) must then report an
                  // unknown stream 0 of size 12. B reading A's raw handle as a 12-byte packet is
                  // what shows the netbuf table is shared.
                  probe<void (*)(plugin_abi::socket_sink*, bool)>(copy_a.library, "probe_show_desktop")(sink_a, false);
                  {
                      std::lock_guard lock(calls().mutex);
                      bool seen = false;
                      for (const auto& l : calls().copy_log_lines[1])
                          seen = seen || l == "desktop: unknown stream:0, size:12";
                      CHILD_CHECK_EQ(seen, true);
                  }
                  // Both sinks are closed and released, then both plugins are released. The checks
                  // look only at A's socket count and B's session count.
                  for (auto* sink : {sink_a, sink_b}) {
                      sink->closed();
                      sink->release();
                  }
                  plugin_a->release();
                  plugin_b->release();
                  CHILD_CHECK_EQ(copy_a.host.counter("desktop_socket_count"), 0);
                  CHILD_CHECK_EQ(copy_b.host.counter("desktop_session_count"), 0);
              }),
              "");
}

} // namespace
