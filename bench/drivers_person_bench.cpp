// What a person moving the shared computer's mouse costs the sharing side:
// the X11 driver on a nested server (person_desktop.h) whose mouse a
// thread of the benchmark moves about 1000 times a second, looked at every
// 33 ms as the encoder looks. The driver reading raw motion (what users
// get) against, in the same run, the driver reading the pointer's places
// (raw_motion_off), interleaved. The driver's cost is the process's CPU
// less the person's thread's own. Also: how soon a sweep after a rest is
// reported, and what a flood of raw motion leaves in the process's memory.

// Before Xlib: its macros clash with names in gtest.
#include "tests/support/xvfb.h"

#include "drivers/linux_x11_driver.h"
#include "tests/support/person_desktop.h"
#include "tests/support/raw_motion_off.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int width = 640, height = 480;
constexpr milliseconds look_every{33};

// Times a thread (RUSAGE_THREAD) or the process's threads, ended ones
// included (RUSAGE_SELF), gave up the CPU: the wakes.
long switches(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The pids of our child processes of the name comm ("(Xephyr)").
std::vector<std::string> children(const std::string& comm) {
    std::vector<std::string> found;
    const std::string parent = std::to_string(::getpid());
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return found;
    while (const dirent* e = ::readdir(proc.get())) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, name, state, ppid;
        if (stat >> pid >> name >> state >> ppid && ppid == parent && name == comm) found.push_back(e->d_name);
    }
    return found;
}

// The nested server, a child of ours: what raw motion costs its server.
std::optional<clockid_t> nested_server_clock() {
    const auto nested = children("(Xephyr)");
    clockid_t clock{};
    if (nested.empty() || clock_getcpuclockid(std::stoi(nested[0]), &clock) != 0) return std::nullopt;
    return clock;
}

pelk::refc_obj<kavu_linux::linux_x11_driver> make_driver(bool raw) {
    std::optional<test_support::raw_motion_off> places;
    if (!raw) places.emplace();
    auto driver = pelk::make_refc<kavu_linux::linux_x11_driver>(pelk::inline_scheduler());
    benchmark::DoNotOptimize(driver->grab_frame(1000, {}));
    return driver;
}

// Looks at the driver every 33 ms from a thread of its own, as the
// encoder does, and keeps when each look ended and what it said.
class looker {
public:
    struct look {
        steady_clock::time_point at;
        bool active;
    };
    // With grabs: each look is followed by a grab of the screen, as the
    // encoder's update does; the whole of what the sharing side runs.
    explicit looker(kavu_linux::linux_x11_driver& driver, bool grabs = false)
        : thread_([this, &driver, grabs] {
              auto next = steady_clock::now();
              while (!stopped_.load()) {
                  const bool active = driver.local_mouse_activity();
                  if (grabs) benchmark::DoNotOptimize(driver.grab_frame(1000, {}));
                  const auto at = steady_clock::now();
                  {
                      std::lock_guard lock(m_);
                      looks_.push_back({at, active});
                  }
                  next += look_every;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    looker(const looker&) = delete;
    looker& operator=(const looker&) = delete;
    ~looker() { stop(); }
    void stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<look> looks() {
        std::lock_guard lock(m_);
        return looks_;
    }

private:
    std::atomic<bool> stopped_{false};
    std::mutex m_;
    std::vector<look> looks_;  // guarded by m_
    std::thread thread_;
};

// Counts the raw motions the nested server makes of its devices, on a
// connection of the person's thread (whose CPU is not the driver's).
class raw_counter {
public:
    explicit raw_counter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        int event = 0, error = 0;
        if (!d_ || !XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error)) return;
        unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllDevices, sizeof bits, bits};
        XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
        XSync(d_, False);
    }
    raw_counter(const raw_counter&) = delete;
    raw_counter& operator=(const raw_counter&) = delete;
    ~raw_counter() {
        if (d_) XCloseDisplay(d_);
    }
    // Reads what has come; the count of devices' own (not masters') raw
    // motions so far.
    long drain(bool sync = false) {
        if (!d_) return 0;
        if (sync) XSync(d_, False);
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            XGenericEventCookie* c = &e.xcookie;
            if (c->type != GenericEvent || c->extension != opcode_ || !XGetEventData(d_, c)) continue;
            if (c->evtype == XI_RawMotion) {
                const auto* raw = static_cast<const XIRawEvent*>(c->data);
                if (raw->deviceid == raw->sourceid) ++count_;
            }
            XFreeEventData(d_, c);
        }
        return count_;
    }

private:
    Display* d_;
    int opcode_ = 0;
    long count_ = 0;
};

struct moving_run {
    double driver_cpu = 0;  // s
    // s, the nested server's; it also gives the benchmark's own counter
    // the raw motion, in both variants.
    double server_cpu = 0;
    double person_cpu = 0;  // s, the person's thread's, left out of the driver's
    // s, the viewer's moves: the threads but the one that moves and looks
    // (the watch's)
    double watch_cpu = 0;
    double wall = 0;  // s
    long driver_wakes = 0;
    long moves = 0;
    long raw_events = 0;
    long looks = 0, active_looks = 0;
};

// The person circles the mouse for span, a step every 1 ms, while the
// driver is looked at.
moving_run circle_for(test_support::person_desktop& desktop, bool raw, std::chrono::seconds span, bool grabs) {
    auto driver = make_driver(raw);
    const auto server = nested_server_clock();
    moving_run r;
    std::atomic<double> mover_cpu{0};
    std::atomic<long> mover_wakes{0};
    std::atomic<long> moves{0}, events{0};
    const double server_before = server ? cpu_seconds(*server) : 0;
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const long wakes_before = switches(RUSAGE_SELF);
    const auto start = steady_clock::now();
    std::vector<looker::look> looks;
    {
        looker eyes(*driver, grabs);
        std::thread person([&] {
            const double own_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            const long own_wakes_before = switches(RUSAGE_THREAD);
            raw_counter counter(desktop.display());
            const auto end = start + span;
            long step = 0;
            for (auto next = start; next < end; next += milliseconds(1)) {
                std::this_thread::sleep_until(next);
                desktop.circle_step(width / 2, height / 2, static_cast<int>(step++));
                if (step % 64 == 0) counter.drain();
            }
            events = counter.drain(true);
            moves = step;
            mover_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own_before;
            mover_wakes = switches(RUSAGE_THREAD) - own_wakes_before;
        });
        person.join();
        eyes.stop();
        looks = eyes.looks();
    }
    r.wall = std::chrono::duration<double>(steady_clock::now() - start).count();
    r.driver_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before - mover_cpu.load();
    r.person_cpu = mover_cpu.load();
    r.driver_wakes = switches(RUSAGE_SELF) - wakes_before - mover_wakes.load();
    r.server_cpu = server ? cpu_seconds(*server) - server_before : 0;
    r.moves = moves;
    r.raw_events = events;
    r.looks = static_cast<long>(looks.size());
    r.active_looks = std::count_if(looks.begin(), looks.end(), [](const auto& l) { return l.active; });
    driver = {};
    return r;
}

std::unique_ptr<test_support::person_desktop> person_at_rest(benchmark::State& state, int x, int y) {
    if (!test_support::person_desktop::installed()) {
        state.SkipWithError("Xephyr or Xvfb is not installed");
        return nullptr;
    }
    auto desktop = std::make_unique<test_support::person_desktop>(width, height);
    if (!desktop->ok() || !desktop->rest_at(x, y)) {
        state.SkipWithError("the person's mouse does not reach the nested server");
        return nullptr;
    }
    return desktop;
}

// A bare Xvfb of the benchmark's size; none when it did not start.
std::unique_ptr<test_support::xvfb> plain_server(benchmark::State& state) {
    auto server =
        std::make_unique<test_support::xvfb>(std::vector{std::to_string(width) + "x" + std::to_string(height) + "x24"});
    if (!server->display().empty()) return server;
    state.SkipWithError("Xvfb did not start");
    return nullptr;
}

void add(moving_run& sum, const moving_run& r) {
    sum.driver_cpu += r.driver_cpu;
    sum.server_cpu += r.server_cpu;
    sum.person_cpu += r.person_cpu;
    sum.watch_cpu += r.watch_cpu;
    sum.wall += r.wall;
    sum.driver_wakes += r.driver_wakes;
    sum.moves += r.moves;
    sum.raw_events += r.raw_events;
    sum.looks += r.looks;
    sum.active_looks += r.active_looks;
}

// sum[0]: the driver reading places, sum[1]: raw motion.
void report(benchmark::State& state, const moving_run (&sum)[2]) {
    const moving_run& places = sum[0];
    const moving_run& raw = sum[1];
    const double raw_rate = raw.driver_cpu / raw.wall, places_rate = places.driver_cpu / places.wall;
    state.counters["raw_cpu_ms_per_s"] = raw_rate * 1e3;
    state.counters["places_cpu_ms_per_s"] = places_rate * 1e3;
    // At most 2 is the aim.
    state.counters["ratio_raw_vs_places"] = raw_rate / places_rate;
    state.counters["raw_events_per_s"] = static_cast<double>(raw.raw_events) / raw.wall;
    state.counters["moves_per_s"] = static_cast<double>(raw.moves + places.moves) / (raw.wall + places.wall);
    // What raw motion adds, per event the server made of it.
    state.counters["us_per_event"] =
        (raw_rate - places_rate) * raw.wall / static_cast<double>(std::max<long>(raw.raw_events, 1)) * 1e6;
    // The looks' own are about 30 a second.
    state.counters["raw_wakes_per_s"] = static_cast<double>(raw.driver_wakes) / raw.wall;
    state.counters["places_wakes_per_s"] = static_cast<double>(places.driver_wakes) / places.wall;
    state.counters["raw_active_share"] = static_cast<double>(raw.active_looks) / static_cast<double>(raw.looks);
    state.counters["places_active_share"] =
        static_cast<double>(places.active_looks) / static_cast<double>(places.looks);
}

// Each iteration: 3 s of circling with each driver, the order alternating.
// Argument 0: looks only; 1: each look with a grab, as the encoder runs.
void BM_person_moves_mouse(benchmark::State& state) {
    const bool grabs = state.range(0) != 0;
    const auto desktop_ptr = person_at_rest(state, width / 2 + 80, height / 2);
    if (!desktop_ptr) return;
    const test_support::display_env env(desktop_ptr->display());
    moving_run sum[2];  // [0]: places, [1]: raw motion
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const bool raw = (i == 0) == (n % 2 == 0);
            add(sum[raw], circle_for(*desktop_ptr, raw, std::chrono::seconds(3), grabs));
        }
        ++n;
    }
    // Both must see the person throughout (active shares near 1), or the
    // comparison is void.
    report(state, sum);
    const auto per_s = [](double cpu, const moving_run& r) { return cpu * 1e3 / r.wall; };
    state.counters["raw_server_ms_per_s"] = per_s(sum[1].server_cpu, sum[1]);
    state.counters["places_server_ms_per_s"] = per_s(sum[0].server_cpu, sum[0]);
    state.counters["person_cpu_ms_per_s"] =
        (sum[0].person_cpu + sum[1].person_cpu) * 1e3 / (sum[0].wall + sum[1].wall);
}
BENCHMARK(BM_person_moves_mouse)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

// The viewer moves the pointer around the same circle a step every 1 ms
// for span, each move a run of the encoder's input of its own, and the
// driver is looked at every 33rd, on the one thread, as the encoder does
// both: all of the process's CPU is the driver's. With raw motion the
// watch reads every move back and tells it for the viewer's.
moving_run viewer_for(bool raw, std::chrono::seconds span) {
    auto driver = make_driver(raw);
    moving_run r;
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double own_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const long wakes_before = switches(RUSAGE_SELF);
    const auto start = steady_clock::now();
    const auto end = start + span;
    for (auto next = start; next < end; next += milliseconds(1)) {
        std::this_thread::sleep_until(next);
        const double a = static_cast<double>(r.moves) * 0.125;
        driver->viewer_mouse_event(0,
                                   {width / 2 + static_cast<int>(std::lround(80 * std::cos(a))),
                                    height / 2 + static_cast<int>(std::lround(80 * std::sin(a)))},
                                   kavu::open_input_gate());
        driver->viewer_input_end();
        if (r.moves++ % 33 == 0) {
            ++r.looks;
            r.active_looks += driver->local_mouse_activity();
        }
    }
    // The watch reads the last moves a pace later.
    std::this_thread::sleep_for(milliseconds(50));
    r.wall = std::chrono::duration<double>(steady_clock::now() - start).count();
    r.driver_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    r.watch_cpu = r.driver_cpu - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own_before);
    r.driver_wakes = switches(RUSAGE_SELF) - wakes_before;
    r.raw_events = r.moves;
    driver = {};
    return r;
}

// Each iteration: 3 s of the viewer's moves with each driver, the order
// alternating. The active shares must stay 0: the moves are the viewer's.
void BM_viewer_moves_mouse(benchmark::State& state) {
    const auto server = plain_server(state);
    if (!server) return;
    const test_support::display_env env(server->display());
    moving_run sum[2];  // [0]: places, [1]: raw motion
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const bool raw = (i == 0) == (n % 2 == 0);
            add(sum[raw], viewer_for(raw, std::chrono::seconds(3)));
        }
        ++n;
    }
    // The moves themselves (a flush and a wake each) swamp the rest: what
    // the watch adds is timed on its own thread too.
    report(state, sum);
    state.counters["raw_watch_ms_per_s"] = sum[1].watch_cpu * 1e3 / sum[1].wall;
    state.counters["places_watch_ms_per_s"] = sum[0].watch_cpu * 1e3 / sum[0].wall;
    state.counters["watch_us_per_move"] = (sum[1].watch_cpu / sum[1].wall - sum[0].watch_cpu / sum[0].wall) *
                                          sum[1].wall / static_cast<double>(std::max<long>(sum[1].moves, 1)) * 1e6;
}
BENCHMARK(BM_viewer_moves_mouse)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

constexpr int sweep_steps = 20, sweep_px = 10;
constexpr milliseconds sweep_every{8};

struct sweep_seen {
    double ms = 0;        // from the 50 px motion to the end of the first active look
    double look_gap = 0;  // ms between that look and the look before: ours late
    double late = 0;      // ms the hand's motions came after their time at most
};

// After a rest of 3.5 s, the hand sweeps 200 px, 10 px every 8 ms. None
// when a look during the rest said active, or no look did within 1 s.
std::optional<sweep_seen> sweep_reported(test_support::person_desktop& desktop, bool raw, int direction,
                                         milliseconds phase) {
    auto driver = make_driver(raw);
    looker eyes(*driver);
    std::this_thread::sleep_for(milliseconds(3500) + phase);
    const auto [x0, y0] = desktop.hand();
    const auto start = steady_clock::now();
    steady_clock::time_point fifty{};
    sweep_seen seen;
    for (int i = 1; i <= sweep_steps; ++i) {
        const auto due = start + sweep_every * (i - 1);
        std::this_thread::sleep_until(due);
        const auto now = steady_clock::now();
        seen.late = std::max(seen.late, std::chrono::duration<double, std::milli>(now - due).count());
        if (i * sweep_px == 50) fifty = now;
        desktop.move(x0 + direction * i * sweep_px, y0);
    }
    for (const auto end = steady_clock::now() + std::chrono::seconds(1); steady_clock::now() < end;) {
        std::this_thread::sleep_for(look_every);
        const auto looks = eyes.looks();
        for (size_t i = 0; i < looks.size(); ++i) {
            if (looks[i].at < start && looks[i].active) return std::nullopt;
            if (looks[i].at >= fifty && looks[i].active) {
                seen.ms = std::chrono::duration<double, std::milli>(looks[i].at - fifty).count();
                if (i > 0)
                    seen.look_gap = std::chrono::duration<double, std::milli>(looks[i].at - looks[i - 1].at).count();
                return seen;
            }
        }
    }
    return std::nullopt;
}

// Each iteration: one sweep with each driver, the order alternating.
void BM_person_sweep_reported(benchmark::State& state) {
    const auto desktop_ptr = person_at_rest(state, 200, height / 2);
    if (!desktop_ptr) return;
    const test_support::display_env env(desktop_ptr->display());
    // [0]: places, [1]: raw motion; the tries that the machine held back
    // (a motion of the hand more than a step late, or a look more than one
    // look late) apart: their delay is ours, not the driver's.
    std::vector<double> ms[2], held_back[2];
    int missed[2] = {0, 0};
    // The sweep starts anywhere between two looks.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase_ms(0, static_cast<int>(look_every.count()) - 1);
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const bool raw = (i == 0) == (n % 2 == 0);
            // Right and back: the hand never leaves the screen.
            const int direction = i == 0 ? 1 : -1;
            const auto r = sweep_reported(*desktop_ptr, raw, direction, milliseconds(phase_ms(random)));
            if (!r) {
                ++missed[raw];
                continue;
            }
            const bool ours = r->late > sweep_every.count() || r->look_gap > 2 * look_every.count();
            (ours ? held_back : ms)[raw].push_back(r->ms);
        }
        ++n;
    }
    const auto max = [](const std::vector<double>& v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    const auto over = [](const std::vector<double>& v) {
        return std::count_if(v.begin(), v.end(), [](double t) { return t > 100; });
    };
    // At most 100 ms is the aim.
    for (const bool raw : {true, false}) {
        const std::string name = raw ? "raw_" : "places_";
        state.counters[name + "median_ms"] = median(ms[raw]);
        state.counters[name + "max_ms"] = max(ms[raw]);
        state.counters[name + "over_100ms"] = static_cast<double>(over(ms[raw]));
        state.counters[name + "missed"] = missed[raw];
        state.counters[name + "held_back"] = static_cast<double>(held_back[raw].size());
        state.counters[name + "held_back_max_ms"] = max(held_back[raw]);
    }
}
BENCHMARK(BM_person_sweep_reported)->Iterations(10)->Unit(benchmark::kSecond)->UseRealTime();

// What a flood of raw motion leaves in the sharing process: the driver,
// looked at every 33 ms, while
// - another client sends XTest motion as fast as the server takes it, or
// - the nested server's own mouse moves at full speed: the host's pointer
//   moved over its window, with a round trip to the nested server every 64
//   motions so that it keeps up.
// The process's resident memory is sampled every 5 ms before, during and
// after the flood; the end is read once the process and the servers have
// settled. The driver reading places is the baseline: what the flood costs
// the process without the watch (the flooding client is a thread of ours).
// Memory a process once took is not all given back, so each case wants a
// process of its own (--benchmark_filter).
//
// Careful: a flood of the host's pointer that the nested server cannot
// follow (not paced) grows that server by gigabytes, and it goes on growing
// after the flood while it reads what its host buffered (1.5 to 6 GB in
// 10 s seen), so only the paced flood is run. The flood stops early when the
// machine's available memory falls below 8 GB or a server's resident memory
// passes 2.5 GB (guard_stopped).

double resident_mb(const std::string& statm) {
    std::ifstream in(statm);
    long size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double available_mb() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    double kb = 0;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb / 1024.0;
    return 0;
}

double server_mb(const std::string& pid) { return resident_mb("/proc/" + pid + "/statm"); }

std::vector<std::string> child_servers() {
    auto pids = children("(Xephyr)");
    for (auto& pid : children("(Xvfb)")) pids.push_back(std::move(pid));
    return pids;
}

// A process's CPU time in clock ticks.
long cpu_ticks(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && in >> field; ++i)
        if (i >= 14) ticks += std::atol(field.c_str());  // user and system
    return ticks;
}

// Samples the process's resident memory every 5 ms, and stops the flood
// when the machine runs short.
class memory_sampler {
public:
    explicit memory_sampler(std::atomic<bool>& stop_flood)
        : servers_(child_servers()), start_(resident_mb("/proc/self/statm")), peak_(start_),
          thread_([this, &stop_flood] {
              for (int i = 0; !stopped_.load(); ++i) {
                  peak_ = std::max(peak_.load(), resident_mb("/proc/self/statm"));
                  if (i % 10 == 0) {
                      double largest = 0;
                      for (const auto& pid : servers_) largest = std::max(largest, server_mb(pid));
                      server_peak_ = std::max(server_peak_.load(), largest);
                      if (largest > 2.5 * 1024 || available_mb() < 8 * 1024) guard_ = true;
                      if (guard_) stop_flood = true;
                  }
                  std::this_thread::sleep_for(milliseconds(5));
              }
          }) {
        for (const auto& pid : servers_) server_start_ = std::max(server_start_, server_mb(pid));
    }
    memory_sampler(const memory_sampler&) = delete;
    memory_sampler& operator=(const memory_sampler&) = delete;
    ~memory_sampler() { stop(); }
    void stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double start() const { return start_; }
    double peak() const { return peak_; }
    double server_growth() const { return server_peak_ - server_start_; }
    bool guard_stopped() const { return guard_; }

private:
    std::vector<std::string> servers_;
    double start_;
    double server_start_ = 0;  // the constructor's
    std::atomic<double> peak_;
    std::atomic<double> server_peak_{0};
    std::atomic<bool> guard_{false};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

struct flooded {
    long sent = 0;        // XTest motions
    long nested_raw = 0;  // the nested server's raw motions, when paced by it
    double seconds = 0;
};

// The flooding client: XTest motion on display all over the (nested)
// screen, for span or until stop: as fast as the server takes it, or with a
// round trip to the nested server every 64 motions (paced_by, when given).
flooded flood(const std::string& display, std::chrono::seconds span, const std::atomic<bool>& stop,
              const std::string& paced_by) {
    const auto start = steady_clock::now();
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return {};
    std::optional<raw_counter> nested;
    if (!paced_by.empty()) nested.emplace(paced_by);
    flooded f;
    while (!stop.load() && steady_clock::now() < start + span) {
        for (int k = 0; k < (nested ? 64 : 256); ++k, ++f.sent)
            XTestFakeMotionEvent(d, -1, static_cast<int>(f.sent * 7 % width), static_cast<int>(f.sent * 13 % height),
                                 CurrentTime);
        if (!nested) continue;
        XSync(d, False);
        nested->drain(true);
    }
    XSync(d, False);
    XCloseDisplay(d);
    if (nested) f.nested_raw = nested->drain(true);
    f.seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    return f;
}

// Waits until the process's CPU in 100 ms falls below 10 ms and each child
// server's to one tick, twice running (what the flood left is read), 90 s
// at most; the time taken.
double settle() {
    const auto servers = child_servers();
    const auto start = steady_clock::now();
    for (int quiet = 0; quiet < 2 && steady_clock::now() - start < std::chrono::seconds(90);) {
        const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        std::vector<long> ticks;
        for (const auto& pid : servers) ticks.push_back(cpu_ticks(pid));
        std::this_thread::sleep_for(milliseconds(100));
        bool idle = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before < 0.010;
        for (size_t i = 0; i < servers.size(); ++i) idle = idle && cpu_ticks(servers[i]) - ticks[i] <= 1;
        quiet = idle ? quiet + 1 : 0;
    }
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// One flood of span on flood_display against a driver on the DISPLAY set.
void flood_memory(benchmark::State& state, const std::string& flood_display, bool raw, std::chrono::seconds span,
                  const std::string& paced_by = {}) {
    auto driver = make_driver(raw);
    looker eyes(*driver);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::atomic<bool> stop{false}, go{false};
    flooded f;
    std::thread flooder([&] {
        while (!go.load()) std::this_thread::sleep_for(milliseconds(1));
        f = flood(flood_display, span, stop, paced_by);
    });
    memory_sampler memory(stop);
    const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    go = true;
    flooder.join();
    const double flood_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
    const double settle_s = settle();
    std::this_thread::sleep_for(milliseconds(500));
    const double end = resident_mb("/proc/self/statm");
    memory.stop();
    const double peak = std::max(memory.peak(), end);
    const double flood_s = std::max(f.seconds, 1e-9);
    state.counters["start_mb"] = memory.start();
    state.counters["peak_mb"] = peak;
    state.counters["end_mb"] = end;
    state.counters["growth_mb"] = end - memory.start();
    state.counters["peak_growth_mb"] = peak - memory.start();
    state.counters["motions_per_s"] = static_cast<double>(f.sent) / flood_s;
    if (!paced_by.empty()) state.counters["nested_raw_per_s"] = static_cast<double>(f.nested_raw) / flood_s;
    // The process's, the flooding thread's included.
    state.counters["flood_cpu_ms_per_s"] = flood_cpu * 1e3 / flood_s;
    state.counters["settle_s"] = settle_s;
    state.counters["server_growth_mb"] = memory.server_growth();
    state.counters["guard_stopped"] = memory.guard_stopped();
}

// Arguments: raw motion (1) or the pointer's places (0); the flood's s.
void BM_xtest_flood_memory(benchmark::State& state) {
    const auto server = plain_server(state);
    if (!server) return;
    const test_support::display_env env(server->display());
    for (auto _ : state)
        flood_memory(state, server->display(), state.range(0) != 0, std::chrono::seconds(state.range(1)));
}
BENCHMARK(BM_xtest_flood_memory)
    ->Args({1, 8})
    ->Args({1, 25})
    ->Args({0, 8})
    ->Args({0, 25})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same with the host's pointer moved over the nested server's window,
// paced by the nested server.
void BM_nested_mouse_flood_memory(benchmark::State& state) {
    const auto desktop_ptr = person_at_rest(state, width / 2, height / 2);
    if (!desktop_ptr) return;
    const test_support::display_env env(desktop_ptr->display());
    for (auto _ : state)
        flood_memory(state, desktop_ptr->host_display(), state.range(0) != 0, std::chrono::seconds(state.range(1)),
                     desktop_ptr->display());
}
BENCHMARK(BM_nested_mouse_flood_memory)
    ->Args({1, 10})
    ->Args({1, 20})
    ->Args({0, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
