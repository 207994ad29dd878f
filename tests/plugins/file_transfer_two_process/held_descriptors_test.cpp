// What a receiving stand-in host holds while its peer's receives wait, and
// what reaching deep folders costs it: descriptors counted by /proc, system
// calls counted by strace attached to the host.

#include "plugins/file_transfer/src/transfer_packets.h"
#include "tests/plugins/file_transfer_two_process/hand_written_peer.h"
#include "tests/support/descriptors.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::file_bytes;

struct peer : ft_test::hand_written_peer {
    using ft_test::hand_written_peer::hand_written_peer;
    ~peer() {
        if (::testing::Test::HasFailure() && receiver) std::cout << "---- client\n" << receiver->log();
    }
};

// Entries of dst named as working folders are.
size_t working_folders(const fs::path& dst) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dst)) n += e.path().extension() == ".file_part";
    return n;
}

// Reasons by which a receiver refuses or gives up.
const std::vector<int64_t> refusals{ft::reason_invalid,          ft::reason_user_abort,     ft::reason_cannot_create_file,
                                    ft::reason_cannot_read_file, ft::reason_cannot_create_dir, ft::reason_disabled,
                                    ft::reason_notransfer,       ft::reason_allfull,       ft::reason_cannot_write_file,
                                    ft::reason_invalid_md5};

std::string deep_name(int receive, int depth) {
    std::string name = "r" + std::to_string(receive);
    for (int level = 0; level < depth; ++level) name += "/d";
    return name + "/f.bin";
}

// 64 receives (as many as a session admits), each a file 34 folders deep of
// which half arrives, then silence: the host holds at most 300 descriptors.
// At a soft limit of 1,024 as well, nothing is refused or runs short of
// descriptors, and the first receive, finished while the other 63 wait,
// arrives whole. Once the peer hangs up, the receives that failed leave no
// working folder.
TEST(file_transfer_held_descriptors, silent_deep_receives_hold_few_descriptors) {
    constexpr int receives = 64, depth = 34;
    for (const rlim_t limit : {rlim_t{0}, rlim_t{1024}}) {
        SCOPED_TRACE(limit ? "at a soft limit of 1,024" : "without a lower limit");
        peer p;
        ASSERT_TRUE(p.connect({{"", "null"}}));
        const pid_t host = p.receiver->pid();
        if (limit) {
            ASSERT_TRUE(test_support::limit_descriptors(host, limit));
        }
        test_support::peak_descriptors peak(host);
        const std::string first_half = test_support::random_bytes(4096, 1), second_half = test_support::random_bytes(4096, 2);
        std::vector<uint32_t> crcs(receives, 0);
        for (int r = 0; r < receives; ++r) {
            const std::string wire = "s" + std::to_string(r);
            ft::start_fields s;
            s.kind = ft::kind_simple;
            s.total = 8192;
            ASSERT_TRUE(p.send(ft::build_start(wire, s)));
            ft::header_fields h;
            h.name = deep_name(r, depth);
            h.size = 8192;
            ASSERT_TRUE(p.send(ft::build_header(wire, h)));
            ASSERT_TRUE(p.send_data(wire, first_half, 1, crcs[r], 0));
        }
        // Each start, header and first half answered.
        ASSERT_TRUE(eventually([&] { return p.answers(ft::reason_ok) >= 3 * receives; }, 60000))
            << p.answers(ft::reason_ok) << " answers";
        const size_t held = test_support::open_descriptors(host).size();
        for (const int64_t reason : refusals) EXPECT_EQ(p.answers(reason), 0u) << "reason " << reason;
        // The first goes on to its end while the others wait.
        ASSERT_TRUE(p.send_data("s0", second_half, 1, crcs[0], 1));
        ft::ack_fields end;
        end.reason = ft::reason_eot;
        ASSERT_TRUE(p.send(ft::build_ack("s0", end)));
        const auto done = p.done_for("s0", 60000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 1);
        EXPECT_EQ(file_bytes((p.dst / deep_name(0, depth)).string()), first_half + second_half);
        EXPECT_LE(held, 300u);
        EXPECT_LE(peak.peak(), 300u);
        std::cout << "descriptors held by the receiving host: " << held << ", peak " << peak.peak() << "\n";
        p.hang_up();
        EXPECT_TRUE(eventually([&] { return working_folders(p.dst) == 0; }, 60000))
            << working_folders(p.dst) << " working folders left";
        const std::string log = p.receiver->log();
        EXPECT_EQ(log.find("Too many open files"), std::string::npos);
    }
}

// Receives refused for want of descriptors (the host's limit set at the
// number its next descriptor would get, and a few above: room to make a
// working folder, not to use it) leave no working folder behind, and tell
// the peer.
TEST(file_transfer_held_descriptors, a_receive_refused_for_want_of_descriptors_leaves_no_working_folder) {
    for (const rlim_t above : {rlim_t{0}, rlim_t{1}, rlim_t{2}, rlim_t{4}}) {
        SCOPED_TRACE("limit " + std::to_string(above) + " above the lowest free descriptor");
        peer p;
        ASSERT_TRUE(p.connect({{"", "null"}}));
        const pid_t host = p.receiver->pid();
        ASSERT_TRUE(test_support::limit_descriptors(
            host, static_cast<rlim_t>(test_support::lowest_free_descriptor(host)) + above));
        ft::start_fields s;
        s.kind = ft::kind_simple;
        s.total = 10;
        ASSERT_TRUE(p.send(ft::build_start("r", s)));
        ASSERT_TRUE(eventually([&] {
            if (p.answered_at("r", ft::reason_ok)) return true;
            for (const int64_t reason : refusals)
                if (p.answered_at("r", reason)) return true;
            return false;
        }, 30000)) << "no answer to the start";
        p.hang_up();
        EXPECT_TRUE(eventually([&] { return working_folders(p.dst) == 0; }, 30000))
            << working_folders(p.dst) << " working folders left";
    }
}

// strace counting the host's folder system calls from now to stop().
class syscall_count {
public:
    explicit syscall_count(pid_t pid) : out_(std::filesystem::temp_directory_path() / ("ft_strace_" + std::to_string(::getpid()))) {
        const std::string target = std::to_string(pid);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("strace", "strace", "-f", "-qq", "-c", "-o", out_.c_str(), "-e",
                     "trace=openat,openat2,open,newfstatat,fstat,statx,mkdirat,unlinkat,renameat2,getdents64",
                     "-p", target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Every thread of the host traced: new ones are followed from then on.
        attached_ = eventually([&] {
            for (const auto& task : fs::directory_iterator("/proc/" + target + "/task")) {
                std::ifstream status(task.path() / "status");
                std::string line;
                bool traced = false;
                while (std::getline(status, line))
                    if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
                if (!traced) return false;
            }
            return true;
        }, 20000);
    }
    syscall_count(const syscall_count&) = delete;
    syscall_count& operator=(const syscall_count&) = delete;
    ~syscall_count() {
        if (pid_ > 0) (void)stop();
        std::error_code ec;
        fs::remove(out_, ec);
    }
    bool attached() const { return attached_; }
    // Calls by name; strace detaches.
    std::map<std::string, long> stop() {
        std::map<std::string, long> calls;
        if (pid_ <= 0) return calls;
        ::kill(pid_, SIGINT);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // "% time seconds usecs/call calls [errors] syscall" rows.
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::vector<std::string> words;
            for (std::string w; row >> w;) words.push_back(w);
            if (words.size() < 5 || words.back() == "total" || words.back() == "syscall") continue;
            try {
                calls[words.back()] = std::stol(words[3]);
            } catch (const std::exception&) {
            }
        }
        return calls;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
    bool attached_ = false;
};

// A chain of depth folders "d" below "t", a file in every 50th and in the
// last: received, moved into place and cleaned up, its folder system calls a
// level stay within 1.5 times those of a chain a tenth as deep.
TEST(file_transfer_held_descriptors, folder_calls_a_level_do_not_grow_with_depth) {
    std::map<int, double> per_level;
    for (const int depth : {60, 600}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        peer p;
        ASSERT_TRUE(p.connect({{"", "null"}}));
        std::vector<std::pair<std::string, std::string>> files;
        std::string at = "t";
        for (int level = 0; level < depth; ++level) {
            if (level % 50 == 0 || level == depth - 1) files.emplace_back(at + "/f.txt", "level " + std::to_string(level));
            at += "/d";
        }
        syscall_count count(p.receiver->pid());
        ASSERT_TRUE(count.attached()) << "strace could not attach to the host (is strace installed?)";
        ft::start_fields s;
        s.kind = ft::kind_simple;
        for (const auto& f : files) s.total += f.second.size();
        ASSERT_TRUE(p.send(ft::build_start("c", s)));
        uint64_t sequence = 0;  // runs on across the transfer's files
        for (const auto& [name, bytes] : files) {
            ft::header_fields h;
            h.name = name;
            h.size = bytes.size();
            ASSERT_TRUE(p.send(ft::build_header("c", h)));
            uint32_t crc = 0;
            ASSERT_TRUE(p.send_data("c", bytes, 1, crc, sequence++));
        }
        ft::ack_fields end;
        end.reason = ft::reason_eot;
        ASSERT_TRUE(p.send(ft::build_ack("c", end)));
        const auto done = p.done_for("c", 100000);
        ASSERT_TRUE(done);
        ASSERT_EQ(done->status, 1);
        const auto calls = count.stop();
        long total = 0;
        std::string listed;
        for (const auto& [name, n] : calls) {
            total += n;
            listed += " " + name + "=" + std::to_string(n);
        }
        ASSERT_GT(total, depth) << "strace counted nothing:" << listed;
        for (const auto& [name, bytes] : files) EXPECT_EQ(file_bytes((p.dst / name).string()), bytes) << name;
        per_level[depth] = static_cast<double>(total) / depth;
        std::cout << "depth " << depth << ": " << per_level[depth] << " folder calls a level;" << listed << "\n";
    }
    EXPECT_LE(per_level[600], 1.5 * per_level[60]);
}

} // namespace
