// Honest sends into a destination whose disk stalls: an ext4 file system of
// its own, frozen as a stalled disk is (every write waits until it thaws).
// The receiver paces its senders instead of ending their transfers, and
// what it keeps meanwhile stays bounded.

#include "bench/files_delay_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <linux/fs.h>
#include <mutex>
#include <optional>
#include <random>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::host_process;
using test_support::json_quoted;
using namespace std::chrono_literals;

std::string node(int n) { return "file_transfer/run.id_" + std::to_string(1000000000 + n); }

// An ext4 image on a loop device, mounted at a folder in a mount namespace
// private to this test's thread and the processes it starts from now on.
// error says why there is none (the test then skips).
class ext4_disk {
public:
    ext4_disk(const fs::path& image, const fs::path& at, int mib) : at_(at) {
        if (::geteuid() != 0) {
            error = "needs root";
            return;
        }
        // The namespace lives as long as this thread: the loop mount never
        // shows outside it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        fs::create_directories(at);
        {
            std::ofstream(image).flush();
        }
        fs::resize_file(image, static_cast<uintmax_t>(mib) << 20);
        const std::string quiet = " >/dev/null 2>&1";
        if (std::system(("mkfs.ext4 -q -F " + image.string() + quiet).c_str()) != 0 ||
            std::system(("mount -o loop " + image.string() + " " + at.string() + quiet).c_str()) != 0) {
            error = "no loop-mounted ext4 (mkfs.ext4, mount -o loop)";
            return;
        }
        mounted_ = true;
        fd_ = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) error = "cannot open the mount";
    }
    ext4_disk(const ext4_disk&) = delete;
    ext4_disk& operator=(const ext4_disk&) = delete;
    ~ext4_disk() {
        stop_freezing();
        if (fd_ >= 0) ::close(fd_);
        if (mounted_) (void)std::system(("umount " + at_.string() + " >/dev/null 2>&1").c_str());
    }

    // Freezes it for the time given, on a thread of its own: it thaws
    // whatever the test does meanwhile.
    void freeze_for(std::chrono::milliseconds frozen) {
        start([this, frozen] {
            set_frozen(true);
            wait(frozen);
            set_frozen(false);
        });
    }
    // Frozen for frozen, thawed for thawed, over and over, until stopped.
    void freeze_mostly(std::chrono::milliseconds frozen, std::chrono::milliseconds thawed) {
        start([this, frozen, thawed] {
            while (!stopping_) {
                set_frozen(true);
                wait(frozen);
                set_frozen(false);
                wait(thawed);
            }
        });
    }
    void stop_freezing() {
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        set_frozen(false);
    }
    bool frozen_once() const { return frozen_once_; }

    std::string error;

private:
    void start(std::function<void()> f) {
        stopping_ = false;
        thread_ = std::thread(std::move(f));
    }
    void wait(std::chrono::milliseconds d) {
        std::unique_lock l(mutex_);
        wake_.wait_for(l, d, [this] { return stopping_.load(); });
    }
    void set_frozen(bool on) {
        if (fd_ < 0 || on == frozen_) return;
        if (::ioctl(fd_, on ? FIFREEZE : FITHAW, 0) == 0) frozen_ = on;
        if (frozen_) frozen_once_ = true;
    }

    fs::path at_;
    bool mounted_ = false;
    int fd_ = -1;
    bool frozen_ = false;
    std::atomic<bool> frozen_once_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Random bytes of a seed, written in pieces.
void write_random(const fs::path& path, int64_t bytes, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (int64_t done = 0; done < bytes;) {
        for (auto& w : block) w = gen();
        const int64_t n = std::min<int64_t>(bytes - done, static_cast<int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
}

// A sending desk and a receiving client whose destination is on a disk of
// its own, mounted before they start so that the receiver sees it; with
// one_way, their link has a round trip of twice that.
struct hosts_on_a_disk {
    explicit hosts_on_a_disk(int mib, std::chrono::milliseconds one_way = {})
        : disk(shm.path() / "disk.img", dst, mib) {
        if (!disk.error.empty()) return;
        fs::create_directories(src);
        int receiver_end = link.b;
        if (one_way.count() > 0) {
            // A relay that goes writes to ends that went.
            std::signal(SIGPIPE, SIG_IGN);
            relay.emplace(std::exchange(link.b, -1), std::exchange(far.a, -1), one_way);
            receiver_end = far.b;
        }
        for (bool client : {false, true}) {
            std::vector<std::string> args{"--plugin", FILES_PLUGIN, "--session", "file_transfer", "--name",
                                          client ? "client" : "desk", "--no-records"};
            if (client) args.push_back("--client");
            (client ? receiver : sender)
                .emplace(HOST_PROCESS, args, client ? receiver_end : link.a,
                         (dir.path() / (client ? "client.log" : "desk.log")).string());
        }
        link.close();
        far.close();
    }
    ~hosts_on_a_disk() {
        // The hosts keep no log lines (--no-records); their output has them.
        if (::testing::Test::HasFailure() && sender && receiver)
            for (const char* name : {"desk", "client"})
                std::cout << "---- " << name << "\n"
                          << test_support::file_bytes((dir.path() / (std::string(name) + ".log")).string());
    }

    // managed: the sender's file manager may manage the receiver's files.
    void connect(bool managed = false) {
        ASSERT_TRUE(sender->started() && receiver->started());
        for (host_process* h : {&*sender, &*receiver})
            for (const char* key : {"file_transfer.send", "file_transfer.recv"})
                ASSERT_TRUE(h->set("", key, R"("true")").ok);
        if (managed) {
            for (host_process* h : {&*sender, &*receiver})
                ASSERT_TRUE(h->set("file_transfer/", "file_transfer.list", R"("true")").ok);
            for (const char* node : {"", "file_transfer"})
                ASSERT_TRUE(receiver->set(node, "permissions.files_managed_remotely", R"("true")").ok);
        }
        ASSERT_TRUE(receiver->set("/", "file_transfer.destination", json_quoted(dst.string())).ok);
        ASSERT_TRUE(receiver->ask({"answer", "", "null"}).ok);
        for (host_process* h : {&*sender, &*receiver}) ASSERT_TRUE(h->ask({"open", "10"}).ok);
        for (host_process* h : {&*sender, &*receiver}) ASSERT_TRUE(h->ask({"connect"}).ok);
    }

    double heap_mib() {
        const auto a = receiver->ask({"heap"});
        return a.ok ? std::stod(a.field(0)) / 1048576.0 : 0;
    }

    test_support::temp_dir dir;
    test_support::temp_dir shm{fs::path("/dev/shm")};
    // The sent files in memory: writing and reading them back costs the
    // test no disk time.
    const fs::path src = shm.path() / "src", dst = dir.path() / "disk";
    ext4_disk disk;
    test_support::host_link_pair link, far;
    std::optional<files_bench::delay_relay> relay;
    std::optional<host_process> sender, receiver;
};

// Bytes of transfer n the receiver has written; 0 until its first file is
// under way.
int64_t received(host_process& receiver, int n) {
    // Absent (null) until then.
    const std::string done = receiver.ask({"get", node(n), "progress.done"}).field(0);
    return std::strtoll(done.c_str(), nullptr, 10);
}

// n sends of a 64 MiB file each, at once, while the disk does what stall
// makes it do; every file arrives whole and no transfer ends otherwise than
// saved. growth: the receiver's heap at its highest, less its level before.
void sends_into_a_stalling_disk(int n, const std::function<void(ext4_disk&)>& stall, double& growth) {
    hosts_on_a_disk h(64 * n + 256);
    if (!h.disk.error.empty()) GTEST_SKIP() << h.disk.error;
    const int64_t size = int64_t{64} << 20;
    const auto name = [](int i) { return "f" + std::to_string(i) + ".bin"; };
    for (int i = 0; i < n; ++i) write_random(h.src / name(i), size, 100 + static_cast<uint64_t>(i));
    ASSERT_NO_FATAL_FAILURE(h.connect());
    const double before = h.heap_mib();
    double peak = before;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(h.sender->call("file_transfer/", "send", "[" + json_quoted((h.src / name(i)).string()) + "]").ok);
    // The disk stalls once every transfer is in full flow (its window grown
    // from the link's rate): a tenth of each in.
    ASSERT_TRUE(test_support::eventually([&] {
        for (int i = 1; i <= n; ++i)
            if (received(*h.receiver, i) < size / 10) return false;
        return true;
    }, 60000));
    stall(h.disk);
    const auto all_done = [&] {
        for (int i = 1; i <= n; ++i) {
            const std::string status = h.receiver->ask({"get", node(i), "status"}).field(0);
            if (status.find("done") == std::string::npos) return false;
        }
        return true;
    };
    const auto limit = std::chrono::steady_clock::now() + 100s;
    while (!all_done() && std::chrono::steady_clock::now() < limit) {
        peak = std::max(peak, h.heap_mib());
        std::this_thread::sleep_for(50ms);
    }
    h.disk.stop_freezing();
    EXPECT_TRUE(h.disk.frozen_once());
    growth = peak - before;
    for (int i = 1; i <= n; ++i) {
        EXPECT_EQ(h.receiver->ask({"get", node(i), "code"}).field(0), "") << node(i) << " ended";
        EXPECT_TRUE(h.sender->wait(node(i), "remote", "saved", 20000).ok) << node(i);
    }
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(test_support::same_bytes(h.src / name(i), h.dst / name(i))) << name(i);
}

TEST(slow_disk, sends_wait_out_a_frozen_destination) {
    double growth = 0;
    sends_into_a_stalling_disk(8, [](ext4_disk& d) { d.freeze_for(6s); }, growth);
    if (::testing::Test::IsSkipped()) return;
    std::cout << "receiver heap growth " << growth << " MiB\n";
    EXPECT_LT(growth, 64.0) << "receiver heap growth MiB";
}

TEST(slow_disk, sends_go_on_with_a_disk_frozen_most_of_the_time) {
    double growth = 0;
    sends_into_a_stalling_disk(4, [](ext4_disk& d) { d.freeze_mostly(900ms, 100ms); }, growth);
    if (::testing::Test::IsSkipped()) return;
    std::cout << "receiver heap growth " << growth << " MiB\n";
    EXPECT_LT(growth, 64.0) << "receiver heap growth MiB";
}

// One send of 64 MiB over a link of 20 ms round trip (its window grows
// past what the receiver lets wait for its steps), whose destination
// freezes for a minute, longer than a wait for room goes on without
// progress, once a quarter of it is in. The disk thaws as the test ends,
// whatever happens.
struct frozen_under_a_send {
    static constexpr int64_t size = int64_t{64} << 20;
    frozen_under_a_send() {
        if (!h.disk.error.empty()) return;
        write_random(h.src / "f.bin", size, 7);
    }
    ~frozen_under_a_send() { h.disk.stop_freezing(); }
    void start() {
        ASSERT_NO_FATAL_FAILURE(h.connect(true));
        ASSERT_TRUE(h.sender->call("file_transfer/", "send", "[" + json_quoted((h.src / "f.bin").string()) + "]").ok);
        ASSERT_TRUE(test_support::eventually([&] { return received(*h.receiver, 1) >= size / 4; }, 60000));
        h.disk.freeze_for(60s);
        frozen_at = std::chrono::steady_clock::now();
        // Well into the freeze: the receiver's steps hang in their write, and
        // the link waits for room behind them.
        std::this_thread::sleep_for(3s);
        ASSERT_LT(received(*h.receiver, 1), size) << "the freeze came too late";
        held = link_held();
    }
    // Whether the receiver has stopped reading the link while packets are
    // on their way: what it lets wait for its steps is full. Only a sender
    // whose window outgrew that bound (its rate high enough) gets there.
    bool link_held() {
        const auto counts = [&] {
            return std::pair{std::stoll(h.sender->ask({"traffic"}).field(0)),
                             std::stoll(h.receiver->ask({"traffic"}).field(2))};
        };
        const auto before = counts();
        std::this_thread::sleep_for(1s);
        const auto after = counts();
        return after.second == before.second && after.first > after.second;
    }
    // Milliseconds left until frozen_at + d, at least 1.
    int left_of(std::chrono::milliseconds d) const {
        const auto left = frozen_at + d - std::chrono::steady_clock::now();
        return static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }

    // Whether the sender heard that the send ended unsaved, within ms: by
    // the receiver's abort with code while it still sends, by the outcome
    // once its last packet is out.
    bool sender_told(const std::string& code, int ms) {
        return test_support::eventually([&] {
            return h.sender->ask({"get", node(1), "code"}).field(0) == json_quoted(code) ||
                   h.sender->ask({"get", node(1), "remote"}).field(0) == R"("cancel")";
        }, ms);
    }

    hosts_on_a_disk h{64 + 256, 10ms};
    std::chrono::steady_clock::time_point frozen_at;
    bool held = false;
};

// What a test says when a slow machine kept the sender's window small.
constexpr const char* not_held = "the link was never held: the sender's window stayed within the receiver's bound";

// The receiver's close returns at once, and lets go of the thread that
// delivers the link's packets (it reads what waits on the link again); the
// sender, which hears no more of it, ends as failed.
TEST(slow_disk, the_hosts_close_does_not_wait_for_a_frozen_disk) {
    frozen_under_a_send f;
    if (!f.h.disk.error.empty()) GTEST_SKIP() << f.h.disk.error;
    ASSERT_NO_FATAL_FAILURE(f.start());
    if (!f.held) GTEST_SKIP() << not_held;
    const auto read_from_link = [&] { return std::stoll(f.h.receiver->ask({"traffic"}).field(2)); };
    const int64_t before = read_from_link();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.h.receiver->ask({"close"}).ok);
    EXPECT_TRUE(test_support::eventually([&] { return read_from_link() > before; }, 2000));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    std::cout << "closed and reading again in " << took.count() << " s\n";
    EXPECT_LT(took, 2s);
    // The sender hears nothing more of it: it ends, as failed, once no
    // answer has come for its limit of 45 s (and one check of 15 s).
    EXPECT_TRUE(f.h.sender->wait(node(1), "code_nice", "The remote computer stopped answering.", f.left_of(75s)).ok);
    EXPECT_TRUE(f.h.sender->wait(node(1), "status", "done", 5000).ok);
    EXPECT_NE(f.h.sender->ask({"get", node(1), "remote"}).field(0), R"("saved")");
    const std::chrono::duration<double> ended = std::chrono::steady_clock::now() - f.frozen_at;
    std::cout << "the sender ended " << ended.count() << " s into the freeze\n";
}

// The frozen send is refused once nothing of it has gone to the disk for a
// while ("invalid_md5", on both sides); a second send into a folder of
// another disk, and the peer's request, go on meanwhile.
TEST(slow_disk, a_frozen_send_holds_back_neither_other_sends_nor_requests) {
    frozen_under_a_send f;
    hosts_on_a_disk& h = f.h;
    if (!h.disk.error.empty()) GTEST_SKIP() << h.disk.error;
    ASSERT_NO_FATAL_FAILURE(f.start());
    if (!f.held) GTEST_SKIP() << not_held;
    const fs::path elsewhere = h.dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_random(h.src / "g.bin", int64_t{1} << 20, 8);
    ASSERT_TRUE(h.receiver->set("/", "file_transfer.destination", json_quoted(elsewhere.string())).ok);
    ASSERT_TRUE(h.sender->call("file_transfer/", "send", "[" + json_quoted((h.src / "g.bin").string()) + "]").ok);
    const auto drop = h.sender->call("file_transfer", "drop_location.remote", "{}", f.left_of(45s));
    EXPECT_TRUE(drop.ok && drop.field(0).find("status") != std::string::npos) << drop.error << drop.field(0);
    EXPECT_TRUE(h.sender->wait(node(2), "remote", "saved", f.left_of(45s)).ok);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - f.frozen_at;
    std::cout << "answered and saved " << took.count() << " s into the freeze\n";
    EXPECT_LT(took, 45s);
    EXPECT_TRUE(test_support::same_bytes(h.src / "g.bin", elsewhere / "g.bin"));
    EXPECT_EQ(h.receiver->ask({"get", node(1), "code"}).field(0), R"("invalid_md5")");
    EXPECT_TRUE(f.sender_told("invalid_md5", 5000));
}

// The receiver's user cancels the frozen send: both sides hear of it at
// once; the clean-up follows the thaw and leaves nothing on the disk.
TEST(slow_disk, a_cancel_of_a_frozen_receive_is_told_at_once) {
    frozen_under_a_send f;
    hosts_on_a_disk& h = f.h;
    if (!h.disk.error.empty()) GTEST_SKIP() << h.disk.error;
    ASSERT_NO_FATAL_FAILURE(f.start());
    const auto asked = std::chrono::steady_clock::now();
    const auto left = [&] {
        const auto l = asked + 1s - std::chrono::steady_clock::now();
        return static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(l).count()));
    };
    // Each step's time, so that a late one says where the time went.
    const auto ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    };
    EXPECT_TRUE(h.receiver->call(node(1), "cancel", "null", 1000).ok);
    const auto called = ms();
    EXPECT_TRUE(h.receiver->wait(node(1), "code", "User aborted operation.", left()).ok);
    const auto receiver_told = ms();
    EXPECT_TRUE(f.sender_told("User aborted operation.", left()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    std::cout << "told both sides in " << took.count() << " s (the cancel answered at " << called
              << " ms, the receiver's code at " << receiver_told << " ms)\n";
    EXPECT_LT(took, 1s);
    h.disk.stop_freezing();
    EXPECT_TRUE(h.receiver->wait(node(1), "status", "done", 30000).ok);
    const auto kept = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(h.dst))
            if (e.path().filename() != "lost+found") names.push_back(e.path().filename().string());
        return names;
    };
    EXPECT_TRUE(test_support::eventually([&] { return kept().empty(); }, 30000))
        << "left " << (kept().empty() ? "" : kept().front());
}

} // namespace
