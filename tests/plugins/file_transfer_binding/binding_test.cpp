// The built libremote_files loaded by the stand-in host. Binding happens once
// per process, so every scenario runs in a forked child.

#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "tests/support/eventually.h"
#include "tests/support/flag_profile.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"
#include "tests/support/stand_in_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::calls;
using test_support::failures_in_child;


// The flag store keeps names normalized.
const std::string localized_flag = "2024_08_21_lib_1480_desktop_dir_localization_linux";

// Loads with standard error captured; the refusals are logged there, since
// no host log hook is bound when they happen.
int load_capturing(void* lib, plugin_abi::host* host, std::string& err) {
    // mkstemp replaces the XXXXXX in path in place and opens the file; the file is unlinked at the
    // end so nothing stays in /tmp.
    char path[] = "/tmp/remote_ft_binding_XXXXXX";
    const int capture = mkstemp(path);
    // Standard error is kept in saved, pointed at the capture file for the load, then restored, so
    // only the load's output is captured.
    const int saved = dup(2);
    dup2(capture, 2);
    const int rc = test_support::load_plugin(lib, host);
    dup2(saved, 2);
    close(saved);
    // err is first sized to 8192 bytes to bound the read, then cut to the count pread returns.
    // pread reads from offset 0 because the write position is at the end of the file.
    err.assign(8192, '\0');
    err.resize(static_cast<size_t>(pread(capture, err.data(), err.size(), 0)));
    close(capture);
    unlink(path);
    return rc;
}

bool host_logged(const std::string& line) {
    // The recorded calls stay locked while they are scanned; only a recorded line equal to line as
    // a whole counts.
    std::lock_guard lock(calls().mutex);
    for (const auto& l : calls().log_lines)
        if (l == line) return true;
    return false;
}

// A missing table and a version 15 table are both refused. load returns 1, standard error names
// want=16 and the value received, and no counter or session plugin is registered.
TEST(file_transfer_binding, refused_tables_give_1_and_register_nothing) {
    struct refusal {
        int32_t version;  // 0: no table
        const char* log;
    };
    for (const refusal r : {refusal{0, "pelk::init: invalid api provided (want=16, got=-1)\n"},
                            refusal{15, "pelk::init: invalid api provided (want=16, got=15)\n"}}) {
        // failures_in_child returns the text the child's checks wrote, so "" means every check
        // passed.
        EXPECT_EQ(failures_in_child([r](std::ostringstream& failures) {
                      test_support::flag_registry flags(false);
                      std::unique_ptr<test_support::runtime_table> table;
                      // A version of 0 leaves the table null, so the host receives nullptr, which
                      // the log reports as got=-1.
                      if (r.version) {
                          table = std::make_unique<test_support::runtime_table>(r.version);
                          test_support::fill_recording_hooks(*table);
                      }
                      test_support::stand_in_host host(9, table ? table->get() : nullptr, &flags.registry);
                      void* lib = test_support::open_plugin(FILES_PLUGIN);
                      std::string err;
                      CHILD_CHECK_EQ(load_capturing(lib, &host, err), 1);
                      // The reason is searched for within the captured text, since other output
                      // may surround it.
                      CHILD_CHECK_EQ(err.find(r.log) != std::string::npos, true);
                      CHILD_CHECK_EQ(host.counters.size(), size_t{0});
                      CHILD_CHECK_EQ(host.session_plugins.size(), size_t{0});
                  }),
                  "")
            << "version " << r.version;
    }
}

TEST(file_transfer_binding, no_lock_entries_fail_the_lock_setup) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  test_support::flag_registry flags(false);
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  // With both lock entries null, the lock setup named 'init_pelklock' fails, load
                  // returns 1 and no counter is registered.
                  table.set(pelk::rpt::lock, nullptr);
                  table.set(pelk::rpt::unlock, nullptr);
                  test_support::stand_in_host host(9, table.get(), &flags.registry);
                  void* lib = test_support::open_plugin(FILES_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 1);
                  // The table's log hook is bound by then: the reason goes to the host.
                  CHILD_CHECK_EQ(host_logged("pelk::init: runtime binding failed: :Error in 'init_pelklock'"), true);
                  CHILD_CHECK_EQ(host.counters.size(), size_t{0});
              }),
              "");
}

// Versions 16 to 19 have no pool entry, yet bind: only the first session's
// pool request fails (covered with the runtime's own tests).
TEST(file_transfer_binding, tables_from_16_bind_and_register) {
    // Both ends of the range without a pool entry are checked, plus version 20, which has one.
    for (const int32_t version : {16, 19, 20}) {
        EXPECT_EQ(failures_in_child([version](std::ostringstream& failures) {
                      test_support::temp_dir home;
                      // HOME is set to a new directory in the child, so the default destination is
                      // known: that directory plus "/Desktop".
                      setenv("HOME", home.path().c_str(), 1);
                      test_support::flag_registry flags(false);
                      test_support::runtime_table table(version);
                      test_support::fill_recording_hooks(table);
                      test_support::stand_in_host host(9, table.get(), &flags.registry);
                      void* lib = test_support::open_plugin(FILES_PLUGIN);
                      CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                      // Counters in the host's order, all at 0 with no object alive.
                      const std::vector<std::string> names{"file_transfer_socket_count", "file_transfer_options_count",
                                                           "file_transfer_session_count", "transfer_impl_count"};
                      CHILD_CHECK_EQ(host.counters.size(), names.size());
                      // Bounding by both sizes keeps the loop in range even when the size check
                      // above fails.
                      for (size_t i = 0; i < host.counters.size() && i < names.size(); ++i) {
                          CHILD_CHECK_EQ(host.counters[i].first, names[i]);
                          CHILD_CHECK_EQ(*host.counters[i].second, 0);
                      }
                      // Exactly one session plugin is registered, under "file_transfer".
                      CHILD_CHECK_EQ(host.session_plugins.count("file_transfer"), size_t{1});
                      // The default destination: $HOME/Desktop at level 0, watched for session changes.
                      CHILD_CHECK_EQ(host.root.text("file_transfer.destination"), home.path().string() + "/Desktop");
                      CHILD_CHECK_EQ(host.root.level("file_transfer.destination"), 0);
                      // One watch is set on the root's "" child node, where the localization test
                      // later writes win_session_status.
                      CHILD_CHECK_EQ(host.root.child_node("").watch_calls().size(), size_t{1});
                      // A second load is refused: the binding happens once.
                      CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 1);
                  }),
                  "")
            << "version " << version;
    }
}

// The host's first socket of a session: what new_socket threw ("" when it
// made one), with the socket closed and released again. live: the session
// and socket counters while both were held.
std::string open_and_close_socket(test_support::stand_in_host& host, test_support::stand_in_session& session,
                                  test_support::stand_in_socket& socket, int32_t& live) {
    auto it = host.session_plugins.find("file_transfer");
    if (it == host.session_plugins.end()) return "not registered";
    // The factory returns the plugin's session for this host session; add_ref holds it until the
    // release at the end.
    plugin_abi::session_plugin_ifc* plugin_session = it->second.factory(&session);
    plugin_session->add_ref();
    std::string failure;
    try {
        // A throw from new_socket skips the rest of the block, and its text becomes the result.
        plugin_abi::socket_sink* sink = plugin_session->new_socket(&socket);
        sink->add_ref();
        // Read while both the session and the socket sink are held, so when all goes well the sum
        // counts one of each.
        live = host.counter("file_transfer_session_count") + host.counter("file_transfer_socket_count");
        // The sink goes through connected, then closed, then release, in the order the host would
        // use.
        sink->connected();
        sink->closed();
        sink->release();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // close and release run whether new_socket threw or not, so every row can check the counters
    // at 0 afterwards.
    plugin_session->close();
    plugin_session->release();
    return failure;
}

// Versions 16 to 19 bind without a pool entry; the first socket needs the
// pool and fails. With the pool every object is counted and let go again.
TEST(file_transfer_binding, the_first_socket_needs_the_hosts_pool) {
    struct row {
        int32_t version;
        const char* failure;
    };
    for (const row r : {row{16, ":Error in 'scheduler_pool'"}, row{19, ":Error in 'scheduler_pool'"}, row{20, ""}}) {
        EXPECT_EQ(failures_in_child([r](std::ostringstream& failures) {
                      test_support::temp_dir home;
                      setenv("HOME", home.path().c_str(), 1);
                      test_support::flag_registry flags(false);
                      test_support::runtime_table table(r.version);
                      test_support::fill_recording_hooks(table);
                      test_support::stand_in_host host(9, table.get(), &flags.registry);
                      void* lib = test_support::open_plugin(FILES_PLUGIN);
                      CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                      test_support::stand_in_audit_sink sink;
                      test_support::stand_in_session session;
                      test_support::stand_in_socket socket;
                      // The session gets an audit sink so its detach count can be checked, and
                      // sending is permitted.
                      session.audit = &sink;
                      session.root.write_text("file_transfer.send", "true");
                      int32_t live = 0;
                      CHILD_CHECK_EQ(open_and_close_socket(host, session, socket, live), std::string(r.failure));
                      // An empty failure text marks the row that made a socket.
                      if (!*r.failure) {
                          CHILD_CHECK_EQ(live, 2);
                          // The channel published its state and let the host's sink go.
                          CHILD_CHECK_EQ(session.root.child_node("file_transfer").text("active_net"), std::string());
                          veskjson::element active;
                          CHILD_CHECK_EQ(session.root.child_node("file_transfer").read("active_net", active), true);
                          CHILD_CHECK_EQ(active.to_javascript_string(), std::string("0"));
                          CHILD_CHECK_EQ(sink.detaches.load(), 1);
                      }
                      // Each counter is compared as "name value", so a failure names the counter
                      // that is still nonzero; failing rows must also end at 0.
                      for (const auto& [name, value] : host.counters) CHILD_CHECK_EQ(name + " " + std::to_string(*value), name + " 0");
                      // After close, no reference to the session, socket or sink is left.
                      CHILD_CHECK_EQ(session.refs.load(), 0);
                      CHILD_CHECK_EQ(socket.refs.load(), 0);
                      CHILD_CHECK_EQ(sink.refs.load(), 0);
                  }),
                  "")
            << "version " << r.version;
    }
}

TEST(file_transfer_binding, flag_registry_scope_and_old_hosts) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  // base is the host's registry; scoped is what the module hands back for the
                  // "file_transfer" scope.
                  test_support::flag_registry base(false), scoped(false);
                  test_support::flag_module module;
                  module.scopes["file_transfer"] = &scoped.registry;
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  test_support::stand_in_host host(9, table.get(), &base.registry);
                  // The flag module is offered among the host's interfaces under "pelk_flag_api".
                  host.interfaces["pelk_flag_api"] = static_cast<pelk_flag_api::module*>(&module);
                  void* lib = test_support::open_plugin(FILES_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  // With interface version 9, the plugin asks the module for exactly one scope,
                  // "file_transfer". The empty check guards the index when the count is wrong.
                  CHILD_CHECK_EQ(module.asked.size(), size_t{1});
                  CHILD_CHECK_EQ(module.asked.empty() ? std::string() : module.asked[0], std::string("file_transfer"));
              }),
              "");
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  // Interface version 8: no module queries at all.
                  test_support::flag_registry base(false);
                  test_support::flag_module module;
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  test_support::stand_in_host host(8, table.get(), &base.registry);
                  host.interfaces["pelk_flag_api"] = static_cast<pelk_flag_api::module*>(&module);
                  void* lib = test_support::open_plugin(FILES_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  // With interface version 8, the host records no interface query, so the module
                  // is never reached.
                  CHILD_CHECK_EQ(host.queried.size(), size_t{0});
              }),
              "");
}

TEST(file_transfer_binding, localized_desktop_directory_comes_from_the_command) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  test_support::temp_dir bin;
                  // The script answers only for DESKTOP.
                  const std::string script = bin.path().string() + "/xdg-user-dir";
                  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = DESKTOP ] && echo /srv/Schreibtisch\n";
                  // Mode 0755 makes the script executable.
                  chmod(script.c_str(), 0755);
                  // Putting the directory first on PATH makes the plugin run this script rather
                  // than any system xdg-user-dir.
                  setenv("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
                  // The localization flag is set to "true" under its stored name.
                  test_support::flag_registry flags(false, {{localized_flag, "true"}});
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  test_support::stand_in_host host(9, table.get(), &flags.registry);
                  void* lib = test_support::open_plugin(FILES_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  // Looked up off the host's thread: published once it is in.
                  CHILD_CHECK_EQ(test_support::eventually([&] {
                      return host.root.text("file_transfer.destination") == "/srv/Schreibtisch";
                  }), true);
                  // A change of the session status publishes again, and asks
                  // again: the answer kept meanwhile may be another user's.
                  host.root.write_text("file_transfer.destination", "elsewhere");
                  std::ofstream(script + ".new") << "#!/bin/sh\n[ \"$1\" = DESKTOP ] && echo /srv/Bureau\n";
                  chmod((script + ".new").c_str(), 0755);
                  // The new script is written beside the old one and renamed over it, so it is
                  // never run half-written.
                  CHILD_CHECK_EQ(std::rename((script + ".new").c_str(), script.c_str()), 0);
                  // Writing win_session_status on the root's "" child triggers the watch set at
                  // load.
                  host.root.child_node("").write_text("win_session_status", "active");
                  CHILD_CHECK_EQ(test_support::eventually([&] {
                      return host.root.text("file_transfer.destination") == "/srv/Bureau";
                  }), true);
              }),
              "");
}

TEST(file_transfer_binding, manifest_decodes_to_its_tree) {
    EXPECT_EQ(failures_in_child([](std::ostringstream& failures) {
                  test_support::flag_registry flags(false);
                  test_support::runtime_table table(20);
                  test_support::fill_recording_hooks(table);
                  test_support::stand_in_host host(9, table.get(), &flags.registry);
                  void* lib = test_support::open_plugin(FILES_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  auto it = host.session_plugins.find("file_transfer");
                  if (it == host.session_plugins.end()) {
                      failures << "not registered";
                      return;
                  }
                  int32_t length = 0, again = 0;
                  const void* block = it->second.manifest(&length);
                  // manifest returns the same block and length on every call.
                  CHILD_CHECK_EQ(it->second.manifest(&again), block);
                  CHILD_CHECK_EQ(again, length);
                  netbuf in(std::string(static_cast<const char*>(block), static_cast<size_t>(length)));
                  veskjson::element m;
                  // pop decodes one element, and it must consume the whole block.
                  m.pop(in, false);
                  CHILD_CHECK_EQ(in.size(), 0);
                  // The build text varies, so it is read from the block; the rest of the length is
                  // fixed, so a build of 10 characters gives 727 bytes.
                  const std::string build = m.get_string_at("info.build");
                  // 809 bytes with a build text of 92 characters.
                  CHILD_CHECK_EQ(static_cast<size_t>(length), 809 - 92 + build.size());
                  veskjson::element want;
                  want.parse(R"({
"info": {"version": "4.4.2447.77", "interface": "126", "name": "file_transfer", "visible_name": "File Transfer",
         "build": "", "features_root": "amber_v2", "release": "2025-05-07"},
"settings": {
  "destination": {"cmd": {"on": "connect", "key": "location"}, "type": "folder",
                  "text": "Default destination folder for transferred files"},
  "show_dialog_on_finish": {"text": "Show dialog after transfer(s) are completed", "type": "boolean",
                            "default": "false"}},
"features": {
  "list": {"type": "permission", "text": "File manager is enabled", "default": "true"},
  "recv": {"default": "true", "type": "permission", "text": "Receiving files is enabled"},
  "send": {"text": "Sending files is enabled", "type": "permission", "default": "true"}},
"features_root": "amber_v2"})");
                  // The expected tree takes the decoded build, so only the other fields are
                  // checked as written.
                  want.get_or_create("info.build").set_string() = build;
                  // The two trees are compared by their rendered text.
                  CHILD_CHECK_EQ(m.to_javascript_string(), want.to_javascript_string());
              }),
              "");
}

} // namespace
