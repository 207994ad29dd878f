// What other local users try on the running service: package files that
// never give their bytes, names that climb out of the package folder, idle
// connections in every slot, and questions about root-only paths. Root is
// answered throughout, and nothing is written outside the package folder.

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/command_endpoint.h"
#include "KAVU_daemon/installer.h"
#include "KAVU_daemon/uid_log.h"
#include "KAVU_daemon/verify.h"
#include "pelk/clock.h"
#include "pelk/config.h"
#include "pelk/ipc_frame.h"
#include "pelk/packet.h"
#include "tests/KAVU_daemon/package_keys.h"
#include "tests/KAVU_daemon_service/service_fixture.h"

#include <csignal>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace service_test {
namespace {

using test_support::error_text;

// Well below the 20 s (30 s under the update flag) that a command stuck
// behind another waits before its empty reply.
constexpr int64_t at_once_ms = 10000;

std::string hash_of(const std::string& bytes) { return test_support::base64(test_support::sha512_of(bytes)); }

// Signs a manifest with these files and one command and writes it into dir.
std::string write_manifest(const std::string& dir, const std::string& files) {
    veskjson::element manifest;
    manifest.parse(R"({"files": )" + files + R"(, "commands": {"run": {"binary": "bin/agent"}}})");
    daemon_test::key4096().sign(manifest);
    put(dir + "/kavu_daemon.json", manifest.to_javascript_string());
    return dir + "/kavu_daemon.json";
}

std::string install(const std::string& path) {
    bool now = false;
    return daemon_client::get_ifc()->install(path, now);
}

// Root's version answered, and how long that took.
int64_t version_ms() {
    const int64_t begin = pelk::tick_ms();
    int64_t version = 0;
    std::string info, runtime;
    EXPECT_EQ(error_text([&] { daemon_client::get_ifc()->version(version, info, &runtime); }), "no exception");
    return pelk::tick_ms() - begin;
}

void give_to_nobody(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path; }

class hostile_callers : public started_service {
protected:
    void before_start() override {
        pelk::set_config_string_ex(pelk::config_system, daemon_impl::production_key_setting,
                                   test_support::base64(daemon_test::key4096().key()), false);
        pelk::set_config_string_ex(pelk::config_system, "launch\\daemon_service", "", false);
    }
};

TEST_P(hostile_callers, FifosAreRefusedAtOnce) {
    // nobody's own package folder, with a validly signed manifest.
    const std::string folder = "/tmp/mine";
    fs::create_directories(folder + "/bin");
    const std::string manifest = write_manifest(folder, R"([{"src": "bin/agent", "hash": ")" + hash_of("agent") + "\"}]");
    ASSERT_EQ(::mkfifo((folder + "/bin/agent").c_str(), 0644), 0);
    for (const char* p : {"", "/bin", "/bin/agent", "/kavu_daemon.json"}) give_to_nobody(folder + p);

    const int64_t begin = pelk::tick_ms();
    EXPECT_EQ(as_nobody([&] { install(manifest); }), "file does not exist (line:130)");
    // The manifest itself swapped for a FIFO.
    ASSERT_EQ(::unlink(manifest.c_str()), 0);
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
    give_to_nobody(manifest);
    EXPECT_EQ(as_nobody([&] { install(manifest); }), "package path is invalid (line:487)");
    EXPECT_LT(pelk::tick_ms() - begin, at_once_ms);
    EXPECT_LT(version_ms(), at_once_ms);
}

// Holds the first package file's read until the test lets it go.
struct held_read {
    static std::promise<void>& entered() {
        static std::promise<void> p;
        return p;
    }
    static std::promise<void>& release() {
        static std::promise<void> p;
        return p;
    }
    static void hook(const std::string&) {
        static std::atomic<bool> once{false};
        if (once.exchange(true)) return;
        entered().set_value();
        (void)release().get_future().wait_for(std::chrono::seconds(60));
    }
};

TEST_P(hostile_callers, RootIsAnsweredWhileAnInstallIsHeldInARead) {
    put("/opt/kavu_daemon/src/bin/agent", "agent", 0755);
    const std::string manifest =
        write_manifest("/opt/kavu_daemon/src", R"([{"src": "bin/agent", "hash": ")" + hash_of("agent") + "\"}]");
    daemon_impl::detail::set_package_read_hook(&held_read::hook);
    auto installing = std::async(std::launch::async, [&] { return install(manifest); });
    ASSERT_EQ(held_read::entered().get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(version_ms(), at_once_ms);
    held_read::release().set_value();
    EXPECT_EQ(installing.get().size(), 32u);
    daemon_impl::detail::set_package_read_hook(nullptr);
}

TEST_P(hostile_callers, NamesThatClimbOutOfThePackageFolderAreRefused) {
    // Signed, the source path leads from the package folder's depth to /tmp.
    const std::string folder = "/opt/kavu_daemon/src/s/d/e";
    const std::string src = "a/../../../../../tmp/esc/evil";
    fs::create_directories(folder + "/a");
    put("/opt/kavu_daemon/tmp/esc/evil", "evil");
    ASSERT_TRUE(fs::exists(folder + "/" + src));
    const std::string manifest = write_manifest(folder, R"([{"src": ")" + src + R"(", "hash": ")" + hash_of("evil") + "\"}]");
    EXPECT_EQ(error_text([&] { install(manifest); }), "invalid destination (line:240)");
    EXPECT_FALSE(fs::exists("/tmp/esc"));
}

// Connections of one uid, from a child process, that send nothing until the
// holder goes.
class idle_connections {
public:
    idle_connections(uid_t uid, int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::strcpy(a.sun_path, "/tmp/kavu_daemon.ipc");
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
            }
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        connected_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    idle_connections(const idle_connections&) = delete;
    idle_connections& operator=(const idle_connections&) = delete;
    ~idle_connections() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool connected() const { return connected_; }

private:
    pid_t pid_ = -1;
    bool connected_ = false;
};

TEST_P(hostile_callers, RootIsAnsweredWhenOtherUsersFillTheirSlots) {
    // Four users with four idle connections each: 16, the overall cap.
    std::vector<std::unique_ptr<idle_connections>> users;
    for (uid_t uid = 1001; uid <= 1004; ++uid) {
        users.push_back(std::make_unique<idle_connections>(uid, 4));
        ASSERT_TRUE(users.back()->connected()) << uid;
    }
    EXPECT_LT(version_ms(), at_once_ms);
}

// One request on a connection of its own; its reply, "" when none came.
std::string raw_request(const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/tmp/kavu_daemon.ipc");
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && pelk::write_ipc_frame(fd, request))
        (void)pelk::read_ipc_frame(fd, reply);
    ::close(fd);
    return reply;
}

TEST_P(hostile_callers, CommandsOfOneUserArePacedAndTheirLogIsBounded) {
    daemon_impl::detail::set_command_pacing(8, 10);
    std::string request;
    pelk::packet_push_string(request, std::string(512 * 1024, 'v'));
    pelk::packet_push_cstring(request, "version");
    const auto begin = std::chrono::steady_clock::now();
    auto asking = std::async(std::launch::async, [&] {
        return as_nobody([&] {
            for (int i = 0; i < 60; ++i)
                if (raw_request(request).empty()) throw pelk::exception("no reply " + std::to_string(i));
        });
    });
    // Root is answered meanwhile.
    EXPECT_LT(version_ms(), at_once_ms);
    EXPECT_EQ(asking.get(), "ok");
    // 52 of the 60 waited their turn, 10 a second.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4000));
    size_t bytes = 0;
    for (const auto& line : log_.take()) bytes += line.size() + 1;
    EXPECT_LT(bytes, 1000000u);
    daemon_impl::detail::set_command_pacing(16, 1);
}

// Files under /proc/sys that only root may open, where this kernel has them.
std::vector<std::string> root_only_sysctls() {
    std::vector<std::string> out;
    for (const char* name : {"kernel/cad_pid", "vm/mmap_rnd_bits", "net/ipv4/tcp_fastopen_key",
                             "kernel/usermodehelper/bset"}) {
        const std::string path = std::string("/proc/sys/") + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) == 0) out.push_back(path);
    }
    return out;
}

TEST_P(hostile_callers, PathsACallerCannotOpenGetOneAnswer) {
    put("/opt/kavu_daemon/secret/kavu_daemon.json", "{not json", 0600);
    put("/opt/kavu_daemon/closed/bin/agent", "agent");
    write_manifest("/opt/kavu_daemon/closed", R"([{"src": "bin/agent", "hash": ")" + hash_of("agent") + "\"}]");
    ::chmod("/opt/kavu_daemon/closed", 0700);
    const std::string unseen = "daemon file missing or too big (line:90)";
    for (const char* path : {"/opt/kavu_daemon/secret/kavu_daemon.json", "/opt/kavu_daemon/none/kavu_daemon.json",
                             "/opt/kavu_daemon/closed/kavu_daemon.json"})
        EXPECT_EQ(as_nobody([&] { install(path); }), unseen) << path;
    // Root-only sysctls check the effective uid, not the file-system one.
    for (const std::string& path : root_only_sysctls())
        EXPECT_EQ(as_nobody([&] { install(path); }), unseen) << path;
    // Root is told what is there.
    EXPECT_EQ(error_text([] { install("/opt/kavu_daemon/secret/kavu_daemon.json"); }), "invalid daemon package (line:97)");
    EXPECT_EQ(error_text([] { install("/opt/kavu_daemon/none/kavu_daemon.json"); }), "package path is invalid (line:487)");
    // What the caller can open itself is installed.
    ::chmod("/opt/kavu_daemon/closed", 0755);
    EXPECT_EQ(as_nobody([] { install("/opt/kavu_daemon/closed/kavu_daemon.json"); }), "ok");
}

// Folders named "*" and "a" in each folder, depth levels down.
void star_tree(const std::string& folder, int depth) {
    if (depth == 0) return;
    for (const char* name : {"*", "a"}) {
        const std::string sub = folder + "/" + name;
        fs::create_directory(sub);
        star_tree(sub, depth - 1);
    }
}

// Everything below folder (and folder itself) made nobody's.
void give_tree_to_nobody(const std::string& folder) {
    give_to_nobody(folder);
    for (const auto& e : fs::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
}

TEST_P(hostile_callers, PatternFoldersOfOtherUsersAreRefusedAtOnce) {
    // Listed again at every level, "*" once took about a day at this depth.
    const std::string folder = "/tmp/mine";
    fs::create_directories(folder + "/assets");
    star_tree(folder + "/assets", 11);
    write_manifest(folder, R"([{"src": "assets/*"}])");
    give_tree_to_nobody(folder);
    const int64_t begin = pelk::tick_ms();
    EXPECT_EQ(as_nobody([&] { install(folder + "/kavu_daemon.json"); }), "file does not exist (line:130)");
    EXPECT_LT(pelk::tick_ms() - begin, 20000);
    EXPECT_LT(version_ms(), at_once_ms);
}

TEST_P(hostile_callers, PatternFoldersACallerCannotListGetOneAnswer) {
    // Root-only folders: one holding a folder and a file, one empty.
    put("/opt/kavu_daemon/closed/inner_folder/x", "x", 0600);
    put("/opt/kavu_daemon/closed/hidden_name.txt", "secret", 0600);
    fs::create_directories("/opt/kavu_daemon/empty");
    for (const char* p : {"/opt/kavu_daemon/closed", "/opt/kavu_daemon/closed/inner_folder", "/opt/kavu_daemon/empty"})
        ::chmod(p, 0700);
    const std::string folder = "/tmp/mine";
    fs::create_directories(folder);
    write_manifest(folder, R"([{"src": "assets/*"}])");
    give_tree_to_nobody(folder);
    for (const char* target : {"/opt/kavu_daemon/closed", "/opt/kavu_daemon/empty", ""}) {
        fs::remove(folder + "/assets");
        if (*target) fs::create_directory_symlink(target, folder + "/assets");
        EXPECT_EQ(as_nobody([&] { install(folder + "/kavu_daemon.json"); }), "file does not exist (line:130)")
            << target;
    }
    EXPECT_EQ(log_.count("hidden_name"), 0u);
    EXPECT_EQ(log_.count("inner_folder"), 0u);
}

// What a line takes in the log file: stamp, blank, the line with every
// control byte and backquote as three bytes, line feed.
size_t bytes_in_file(const std::string& line) {
    size_t n = 22;
    for (char c : line) n += static_cast<unsigned char>(c) < 0x20 || c == '`' ? 3 : 1;
    return n;
}

TEST_P(hostile_callers, TheInstallersLinesAreChargedToTheCaller) {
    daemon_impl::detail::set_uid_log_budget(16 * 1024, 2 * 1024);
    // A manifest nobody can read, at the end of a 2,800-byte path; unsigned.
    std::string folder = "/tmp";
    for (int i = 0; i < 11; ++i) folder += "/" + std::string(250, 'd');
    put(folder + "/kavu_daemon.json",
        R"({"files": [{"src": "a"}], "commands": {"run": {"binary": "a"}}, "signature": "AAAA"})");
    (void)log_.take();
    const auto begin = std::chrono::steady_clock::now();
    // Its burst of commands, each read and checked.
    EXPECT_EQ(as_nobody([&] {
                  for (int i = 0; i < 16; ++i) {
                      const std::string told = error_text([&] { install(folder + "/kavu_daemon.json"); });
                      if (told.find("signature") == std::string::npos) throw pelk::exception(told);
                  }
              }),
              "ok");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    size_t bytes = 0, reading = 0, not_charged = 0;
    for (const auto& line : log_.take()) {
        bytes += bytes_in_file(line);
        if (line.find("reading package") == std::string::npos) continue;
        ++reading;
        not_charged += line.rfind("uid 65534: ", 0) != 0;
    }
    EXPECT_LE(static_cast<double>(bytes), 1.25 * (16 * 1024 + 2 * 1024 * seconds)) << "in " << seconds << " s";
    EXPECT_GT(reading, 0u);
    EXPECT_EQ(not_charged, 0u);

    // A package nobody may install: what writing it logs, on the install
    // queue too, is nobody's.
    const std::string mine = "/tmp/mine";
    put(mine + "/bin/agent", "agent");
    write_manifest(mine, R"([{"src": "bin/agent", "hash": ")" + hash_of("agent") + "\"}]");
    give_tree_to_nobody(mine);
    daemon_impl::detail::set_uid_log_budget(64 * 1024, 1024);
    EXPECT_EQ(as_nobody([&] { install(mine + "/kavu_daemon.json"); }), "ok");
    EXPECT_TRUE(eventually([&] { return log_.count("write file ") == 1; }));
    std::vector<std::string> installer, others;
    for (const auto& line : log_.take()) {
        if (line.find("installer: ") == std::string::npos && line.find(mine) == std::string::npos) continue;
        (line.rfind("uid 65534: ", 0) == 0 ? installer : others).push_back(line);
    }
    EXPECT_GT(installer.size(), 3u);
    EXPECT_EQ(others, std::vector<std::string>{});
}

// Another root process: only a capability opens its memory map.
class root_child {
public:
    root_child() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    root_child(const root_child&) = delete;
    root_child& operator=(const root_child&) = delete;
    ~root_child() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_P(hostile_callers, HashedFilesAreOpenedWithTheCallersRights) {
    // The bytes the manifest's hash names, where nobody cannot read them.
    put("/opt/kavu_daemon/root_only", "agent", 0600);
    put("/opt/kavu_daemon/private/agent", "agent", 0644);
    ::chmod("/opt/kavu_daemon/private", 0700);
    const root_child other;
    ASSERT_GT(other.pid(), 0);
    const std::string folder = "/tmp/mine";
    fs::create_directories(folder + "/bin");
    const std::string manifest = write_manifest(folder, R"([{"src": "bin/agent", "hash": ")" + hash_of("agent") + "\"}]");
    give_tree_to_nobody(folder);
    const std::string missing = "file does not exist (line:130)";
    std::vector<std::string> targets{"/opt/kavu_daemon/root_only", "/opt/kavu_daemon/private/agent", "",
                                     "/proc/" + std::to_string(other.pid()) + "/maps"};
    for (const std::string& path : root_only_sysctls())
        if (path.find("cad_pid") != std::string::npos || path.find("tcp_fastopen_key") != std::string::npos)
            targets.push_back(path);
    for (const std::string& target : targets) {
        fs::remove(folder + "/bin/agent");
        if (!target.empty()) {
            fs::create_symlink(target, folder + "/bin/agent");
            ASSERT_EQ(::lchown((folder + "/bin/agent").c_str(), nobody, nobody), 0);
        }
        EXPECT_EQ(as_nobody([&] { install(manifest); }), missing) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(update_flag, hostile_callers, ::testing::Bool());

} // namespace
} // namespace service_test
