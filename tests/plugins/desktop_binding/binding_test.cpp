// The desktop plug-in's entry bound by the stand-in host: each scenario runs
// in a child process, since the binding happens once per process.

#include "metric/manager.h"
#include "metric/manager_ifc.h"
#include "tests/support/flag_profile.h"
#include "tests/support/forked.h"
#include "tests/support/stand_in_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::calls;

template <typename Fn>
Fn probe(void* library, const char* name) {
    auto fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (!fn) throw std::runtime_error(std::string("missing ") + name);
    return fn;
}

std::string in_child(const std::function<void(std::ostringstream&)>& scenario) {
    return test_support::failures_in_child(scenario);
}


struct scenario_result {
    int loaded = -1;
    int second = -1;
};

TEST(desktop_binding, without_a_table_every_service_is_local) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // The start-up's own set-up, not the one every forked child gets.
                  std::signal(SIGPIPE, SIG_DFL);
                  test_support::flag_registry host_flags(false);
                  test_support::stand_in_host host(9, nullptr, &host_flags.registry);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  CHILD_CHECK_EQ(probe<int (*)()>(lib, "probe_registrations")(), 1);
                  probe<void (*)()>(lib, "probe_global_lock")();  // the local lock
                  CHILD_CHECK_EQ(calls().lock.load(), 0);
                  CHILD_CHECK_EQ(probe<void* (*)()>(lib, "probe_flag_api")(), static_cast<void*>(&host_flags.registry));
                  CHILD_CHECK_EQ(probe<int (*)()>(lib, "probe_netbuf")(), 5);
                  CHILD_CHECK_EQ(probe<int (*)()>(lib, "probe_pool_runs_inline")(), 0);
                  CHILD_CHECK_EQ(std::string(probe<const char* (*)()>(lib, "probe_second_init")()),
                           std::string("pelk-rpt already initialized"));
                  struct sigaction sa {};
                  sigaction(SIGPIPE, nullptr, &sa);
                  CHILD_CHECK_EQ(sa.sa_handler == SIG_IGN, true);
                  sigaction(SIGCHLD, nullptr, &sa);
                  CHILD_CHECK_EQ(sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN, true);
                  // A second load fails: the binding happens once.
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 1);
              }),
              "");
}

TEST(desktop_binding, version_15_is_refused_after_binding_its_fields) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  test_support::runtime_table table(15);
                  test_support::fill_recording_hooks(table);
                  test_support::stand_in_host host(9, table.get(), nullptr);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  // The refusal is logged locally: standard error, as the start-up never ran.
                  char path[] = "/tmp/remote_binding_XXXXXX";
                  const int capture = mkstemp(path);
                  const int saved = dup(2);
                  dup2(capture, 2);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 1);
                  probe<void (*)(const char*)>(lib, "probe_log")("after");
                  dup2(saved, 2);
                  std::string err(4096, '\0');
                  err.resize(static_cast<size_t>(pread(capture, err.data(), err.size(), 0)));
                  close(capture);
                  unlink(path);
                  CHILD_CHECK_EQ(err.find("pelk::init: invalid api provided (want=16, got=15)\n") != std::string::npos, true);
                  CHILD_CHECK_EQ(probe<int (*)()>(lib, "probe_registrations")(), 0);
                  // Fields bound before the check stay: the host's tick is in use.
                  CHILD_CHECK_EQ(probe<int64_t (*)()>(lib, "probe_tick")(), int64_t{424242});
                  CHILD_CHECK_EQ(calls().log_write.load(), 0);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 1);
              }),
              "");
}

// Versions 16 to 24: which hooks are used.
struct version_case {
    int32_t version;
    bool pool_hook;     // 0xec
    bool flush_hook;    // 0xf4
    bool registry;      // 0x10c
};

TEST(desktop_binding, table_versions_decide_the_hooks_in_use) {
    for (const version_case c : {version_case{16, false, false, false}, version_case{20, true, false, false},
                                 version_case{22, true, true, false}, version_case{24, true, true, true}}) {
        EXPECT_EQ(in_child([c](std::ostringstream& failures) {
                      test_support::runtime_table table(c.version);
                      test_support::fill_recording_hooks(table);
                      test_support::stand_in_host host(9, table.get(), nullptr);
                      void* lib = test_support::open_plugin(PROBE_PLUGIN);
                      CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                      // Log lines go to the host's log write only.
                      probe<void (*)(const char*)>(lib, "probe_log")("hello host");
                      {
                          std::lock_guard lock(calls().mutex);
                          bool found = false;
                          for (const auto& l : calls().log_lines) found = found || l == "probe: hello host";
                          CHILD_CHECK_EQ(found, true);
                      }
                      CHILD_CHECK_EQ(calls().log_flush.load() > 0, c.flush_hook);
                      CHILD_CHECK_EQ(probe<int64_t (*)()>(lib, "probe_tick")(), int64_t{424242});
                      CHILD_CHECK_EQ(probe<int64_t (*)()>(lib, "probe_clock")(), int64_t{1781261106000});
                      // Timers: the newest form the version offers.
                      const int64_t id = probe<int64_t (*)()>(lib, "probe_timer")();
                      CHILD_CHECK_EQ(id >= 100, true);
                      CHILD_CHECK_EQ(calls().add_timer_out.load(), 1);
                      CHILD_CHECK_EQ(probe<int (*)()>(lib, "probe_pool_runs_inline")(), c.pool_hook ? 1 : 0);
                      CHILD_CHECK_EQ(probe<void* (*)()>(lib, "probe_host_registry")() != nullptr, c.registry);
                      CHILD_CHECK_EQ(calls().registry.load(), c.registry ? 1 : 0);
                      CHILD_CHECK_EQ(probe<int (*)()>(lib, "probe_netbuf")(), 5);
                      CHILD_CHECK_EQ(probe<uint32_t (*)()>(lib, "probe_random")(), uint32_t{4});
                      probe<void (*)()>(lib, "probe_global_lock")();
                      CHILD_CHECK_EQ(calls().lock.load(), 1);
                      CHILD_CHECK_EQ(calls().unlock.load(), 1);
                  }),
                  "")
            << "version " << c.version;
    }
}

TEST(desktop_binding, flag_registry_scoped_to_desktop) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  test_support::flag_registry base(false), scoped(false);
                  test_support::flag_module module;
                  module.scopes["desktop"] = &scoped.registry;
                  test_support::stand_in_host host(9, nullptr, &base.registry);
                  host.interfaces["pelk_flag_api"] = static_cast<pelk_flag_api::module*>(&module);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  CHILD_CHECK_EQ(module.asked.size(), size_t{1});
                  CHILD_CHECK_EQ(probe<void* (*)()>(lib, "probe_flag_api")(), static_cast<void*>(&scoped.registry));
              }),
              "");
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // No "desktop" scope: the host's own registry stays.
                  test_support::flag_registry base(false);
                  test_support::flag_module module;
                  test_support::stand_in_host host(9, nullptr, &base.registry);
                  host.interfaces["pelk_flag_api"] = static_cast<pelk_flag_api::module*>(&module);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  CHILD_CHECK_EQ(probe<void* (*)()>(lib, "probe_flag_api")(), static_cast<void*>(&base.registry));
              }),
              "");
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // Interface version 8: no named queries at all.
                  test_support::flag_registry base(false), scoped(false);
                  test_support::flag_module module;
                  module.scopes["desktop"] = &scoped.registry;
                  test_support::stand_in_host host(8, nullptr, &base.registry);
                  host.interfaces["pelk_flag_api"] = static_cast<pelk_flag_api::module*>(&module);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  CHILD_CHECK_EQ(host.queried.size(), size_t{0});
                  CHILD_CHECK_EQ(probe<void* (*)()>(lib, "probe_flag_api")(), static_cast<void*>(&base.registry));
              }),
              "");
}

TEST(desktop_binding, half_a_lock_pair_counts_as_none) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  test_support::runtime_table table(16);
                  test_support::fill_recording_hooks(table);
                  table.set(pelk::rpt::unlock, nullptr);
                  test_support::stand_in_host host(9, table.get(), nullptr);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  probe<void (*)()>(lib, "probe_global_lock")();
                  CHILD_CHECK_EQ(calls().lock.load(), 0);
              }),
              "");
}

TEST(desktop_binding, metrics_manager_choice) {
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // Without "metrics_ifc": a local store.
                  test_support::stand_in_host host(9, nullptr, nullptr);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  void* manager = probe<void* (*)()>(lib, "probe_metrics_manager")();
                  CHILD_CHECK_EQ(manager != probe<void* (*)()>(lib, "probe_inert_manager")(), true);
                  int32_t fd = -1;
                  uint32_t size = 0;
                  CHILD_CHECK_EQ(static_cast<pelk::metric::stats_ifc_manager_2*>(manager)->share_block(&fd, &size), true);
                  CHILD_CHECK_EQ(size, uint32_t{2097152});
              }),
              "");
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // The host's manager is used as it is.
                  pelk::metric::stats_ifc_manager_2* host_manager = pelk::metric::create_local_manager();
                  test_support::stand_in_host host(9, nullptr, nullptr);
                  host.interfaces["metrics_ifc"] = static_cast<pelk::metric::stats_ifc_manager*>(host_manager);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  CHILD_CHECK_EQ(probe<void* (*)()>(lib, "probe_metrics_manager")(), static_cast<void*>(host_manager));
              }),
              "");
    EXPECT_EQ(in_child([](std::ostringstream& failures) {
                  // Interface version 8: "metrics_ifc" is not asked for; local store.
                  pelk::metric::stats_ifc_manager_2* host_manager = pelk::metric::create_local_manager();
                  test_support::stand_in_host host(8, nullptr, nullptr);
                  host.interfaces["metrics_ifc"] = static_cast<pelk::metric::stats_ifc_manager*>(host_manager);
                  void* lib = test_support::open_plugin(PROBE_PLUGIN);
                  CHILD_CHECK_EQ(test_support::load_plugin(lib, &host), 0);
                  void* manager = probe<void* (*)()>(lib, "probe_metrics_manager")();
                  CHILD_CHECK_EQ(manager != static_cast<void*>(host_manager), true);
              }),
              "");
}

} // namespace
