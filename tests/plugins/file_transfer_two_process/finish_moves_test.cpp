// The finishing moves of a received folder and their take-back, against a
// stand-in host that receives as root into a shared destination (mode 0777,
// no sticky bit), with another local user (uid 65534) at work in it, and
// against the host's own user working in the destination meanwhile.

#include "plugins/file_transfer/src/transfer_packets.h"
#include "tests/plugins/file_transfer_two_process/hand_written_peer.h"
#include "tests/support/descriptors.h"
#include "tests/support/eventually.h"
#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::file_bytes;
using test_support::json_quoted;
using test_support::write_file;

const char* const first_transfer = "file_transfer/run.id_1000000001";
constexpr uid_t other_uid = 65534;
constexpr int rounds = 20;

struct peer : ft_test::hand_written_peer {
    using ft_test::hand_written_peer::hand_written_peer;
    ~peer() {
        if (::testing::Test::HasFailure() && receiver) std::cout << "---- client\n" << receiver->log();
    }
};

// Every entry below dir, unfollowed: files by their bytes, links by their
// target, folders as "<dir>".
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().lexically_relative(dir).string();
        if (it->is_symlink()) out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[name] = "<dir>";
        else out[name] = file_bytes(it->path().string());
    }
    return out;
}

// The destination a group shares: anyone may make, rename and remove its
// entries. The victim's folder V beside it is root's, as is all of the way.
struct shared_destination {
    explicit shared_destination(peer& p) : dst(p.dst), victim(p.dir.path() / "V") {
        fs::permissions(p.dir.path(), fs::perms(0755));
        fs::permissions(dst, fs::perms(0777));
        write_file(victim / "a.txt", "the victim's a.txt");
        before = tree(victim);
    }
    fs::path dst, victim;
    std::map<std::string, std::string> before;
};

// Another user's process; killed at the end of its scope.
class other_user {
public:
    // body runs as uid 65534, in a child that makes only system calls.
    template <class Body>
    explicit other_user(Body body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(3);
            body();
            ::_exit(0);
        }
    }
    other_user(const other_user&) = delete;
    other_user& operator=(const other_user&) = delete;
    // Whether it ended by itself with status 0, waiting for it.
    bool ended_well() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~other_user() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_ = -1;
};

// Paths of the swap, made before the fork: the child only makes calls.
struct swap_paths {
    swap_paths(const shared_destination& d, const std::string& name)
        : folder((d.dst / name).string()), victim(d.victim.string()), stash((d.dst / ".stash").string()) {}
    std::string folder, victim, stash;
};

// The folder moved aside (under a name of its own each time) and a link to
// the victim's folder put in its place; with flap, the link comes and goes
// as well, so that moves through it fail. Runs until killed.
[[noreturn]] void swap_in_a_loop(const swap_paths& s, bool flap) {
    char aside[4096];
    unsigned n = 0;
    for (;;) {
        struct stat st {};
        if (::lstat(s.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // stash + a number, written by hand: no allocation in the child.
            size_t len = s.stash.size();
            s.stash.copy(aside, len);
            unsigned v = n++;
            char digits[16];
            int d = 0;
            do {
                digits[d++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (d) aside[len++] = digits[--d];
            aside[len] = '\0';
            if (::rename(s.folder.c_str(), aside) == 0) (void)::symlink(s.victim.c_str(), s.folder.c_str());
        } else if (flap && S_ISLNK(st.st_mode)) {
            (void)::unlink(s.folder.c_str());
            (void)::symlink(s.victim.c_str(), s.folder.c_str());
        }
    }
}

// One swap, now.
void swap_once(const swap_paths& s) {
    other_user u([&] {
        if (::rename(s.folder.c_str(), s.stash.c_str()) != 0 || ::symlink(s.victim.c_str(), s.folder.c_str()) != 0)
            ::_exit(4);
    });
    ASSERT_TRUE(u.ended_well()) << "the other user could not swap " << s.folder;
}

using file_list = std::vector<std::pair<std::string, std::string>>;

// peer_driven: the receiver's questions go to this side (which leaves them
// open), else to the receiver's own user.
void send_start(peer& p, const file_list& files, bool peer_driven = true, const std::string& wire = "c") {
    ft::start_fields s;
    s.kind = ft::kind_simple;
    s.remote_initiated = !peer_driven;
    for (const auto& f : files) s.total += f.second.size();
    ASSERT_TRUE(p.send(ft::build_start(wire, s)));
}

// Each file's header and data, then the end.
void send_body(peer& p, const file_list& files, const std::string& wire = "c") {
    uint64_t sequence = 0;
    for (const auto& [name, bytes] : files) {
        ft::header_fields h;
        h.name = name;
        h.size = bytes.size();
        ASSERT_TRUE(p.send(ft::build_header(wire, h)));
        uint32_t crc = 0;
        ASSERT_TRUE(p.send_data(wire, bytes, 1, crc, sequence++));
    }
    ft::ack_fields end;
    end.reason = ft::reason_eot;
    ASSERT_TRUE(p.send(ft::build_ack(wire, end)));
}

void send_files(peer& p, const file_list& files, const std::string& wire = "c") {
    send_start(p, files, true, wire);
    send_body(p, files, wire);
}

// A chain of depth folders "d" below top, a file in every 50th and in the
// last (few files: the depth is what counts).
file_list deep_tree(const std::string& top, int depth, const std::string& bytes = "level ") {
    file_list files;
    std::string at = top;
    for (int level = 0; level < depth; ++level) {
        if (level % 50 == 0 || level == depth - 1)
            files.emplace_back(at + "/f.txt", bytes + std::to_string(level) + " of " + top);
        at += "/d";
    }
    return files;
}

// The files with every folder they are in, as tree() gives them.
std::map<std::string, std::string> with_folders(const file_list& files) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : files) {
        out[name] = bytes;
        for (fs::path up = fs::path(name).parent_path(); !up.empty(); up = up.parent_path()) out[up.string()] = "<dir>";
    }
    return out;
}

// Four trees depth folders deep, "t0" to "t3", each by its own transfer
// (wire ids prefix + 0 to 3); all their files.
file_list send_four_deep_trees(peer& p, const std::string& prefix, int depth, const std::string& bytes = "level ") {
    file_list all;
    for (int t = 0; t < 4; ++t) {
        const file_list files = deep_tree("t" + std::to_string(t), depth, bytes);
        send_files(p, files, prefix + std::to_string(t));
        all.insert(all.end(), files.begin(), files.end());
    }
    return all;
}

// The transfers of send_four_deep_trees have ended with that status.
void four_end_with(peer& p, const std::string& prefix, int32_t status) {
    for (int t = 0; t < 4; ++t) {
        const auto done = p.done_for(prefix + std::to_string(t), 60000);
        ASSERT_TRUE(done) << t;
        ASSERT_EQ(done->status, status) << t;
    }
}

size_t asked_count(peer& p, const std::string& question) {
    size_t n = 0;
    for (const auto& q : p.receiver->ask({"dialogs"}).fields) n += q.rfind(question + ":", 0) == 0;
    return n;
}

bool asked(peer& p, const std::string& question) {
    return eventually([&] {
        for (const auto& q : p.receiver->ask({"dialogs"}).fields)
            if (q.rfind(question + ":", 0) == 0) return true;
        return false;
    });
}

// Answers the move conflicts one by one, as they are asked.
void answer_conflicts(peer& p, const std::vector<std::string>& answers) {
    for (size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(eventually([&] {
            size_t n = 0;
            for (const auto& q : p.receiver->ask({"dialogs"}).fields) n += q.rfind("retry_file_move:", 0) == 0;
            return n > i;
        })) << "conflict " << i << " was not asked";
        ASSERT_TRUE(p.receiver->ask({"dialog", answers[i]}).ok);
    }
}

file_list folder_of(const std::string& folder, int count) {
    file_list files;
    for (int i = 0; i < count; ++i) files.emplace_back(folder + "/f" + std::to_string(i) + ".txt", "received " + std::to_string(i));
    return files;
}

// The transfer has ended on the receiver and told the peer.
void wait_for_end(peer& p) {
    EXPECT_TRUE(p.done_for("c", 60000)) << "no done packet";
    EXPECT_TRUE(p.receiver->wait(first_transfer, "status", "done").ok);
}

// The other user swaps the newly made D/pkg for a link to V while the
// received folder fills it, again and again.
TEST(file_transfer_finish_moves, a_folder_swapped_while_it_fills_leads_nowhere_else) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peer p;
        shared_destination d(p);
        ASSERT_TRUE(p.connect({{"", "null"}}));
        const swap_paths paths(d, "pkg");
        other_user attacker([&] { swap_in_a_loop(paths, false); });
        send_files(p, folder_of("pkg", 200));
        wait_for_end(p);
        EXPECT_EQ(tree(d.victim), d.before);
        if (::testing::Test::HasFailure()) break;
    }
}

// The other user swaps the working folder itself (made in the shared
// destination as the transfer starts) for a link to V while files arrive.
TEST(file_transfer_finish_moves, a_working_folder_swapped_while_files_arrive_leads_nowhere_else) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peer p;
        shared_destination d(p);
        ASSERT_TRUE(p.connect({{"", "null"}}));
        const auto files = folder_of("pkg", 50);
        // A file that cannot be created is the user's question: answered "cancel".
        send_start(p, files, false);
        ASSERT_TRUE(p.answered("c", ft::reason_ok));
        std::string working;
        for (const auto& e : fs::directory_iterator(d.dst))
            if (e.path().extension() == ".file_part") working = e.path().filename().string();
        ASSERT_FALSE(working.empty()) << "no working folder";
        const swap_paths paths(d, working);
        other_user attacker([&] { swap_in_a_loop(paths, false); });
        send_body(p, files);
        wait_for_end(p);
        EXPECT_EQ(tree(d.victim), d.before);
        if (::testing::Test::HasFailure()) break;
    }
}

// The link comes and goes, so that moves fail mid-way, and the conflict met
// through it is answered "replace": the take-back and the clean-up after it
// must not take the victim's files. The files before a.txt give the swap
// its time.
TEST(file_transfer_finish_moves, a_take_back_after_a_swap_takes_nothing_of_another_folder) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peer p;
        shared_destination d(p);
        ASSERT_TRUE(p.connect({{"", "null"}, {"retry_file_move", R"({"action":"replace"})"}}));
        const swap_paths paths(d, "pkg");
        other_user attacker([&] { swap_in_a_loop(paths, true); });
        file_list files;
        for (int i = 100; i < 200; ++i) files.emplace_back("pkg/" + std::to_string(i) + ".txt", "filler");
        files.insert(files.end(), {{"pkg/a.txt", "received a"}, {"pkg/b.txt", "received b"}, {"pkg/c.txt", "received c"}});
        send_files(p, files);
        wait_for_end(p);
        EXPECT_EQ(tree(d.victim), d.before);
        if (::testing::Test::HasFailure()) break;
    }
}

// The received folder is in place and the notice of a changed name is
// open; the other user swaps the folder for a link to V, and the user
// cancels.
TEST(file_transfer_finish_moves, a_cancel_after_a_swap_takes_back_only_its_own) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peer p;
        shared_destination d(p);
        ASSERT_TRUE(p.connect({{"", "null"}, {"retry_file_move", R"({"action":"save"})"}}, {"transfer_done_saved"}));
        write_file(d.dst / "f.txt", "mine");
        send_files(p, {{"f.txt", "new"}, {"pkg/a.txt", "received a"}, {"pkg/b.txt", "received b"}});
        ASSERT_TRUE(asked(p, "transfer_done_saved"));
        swap_once(swap_paths(d, "pkg"));
        const auto cancelled = p.receiver->call(first_transfer, "cancel", "null");
        ASSERT_TRUE(cancelled.ok) << cancelled.error;
        wait_for_end(p);
        EXPECT_EQ(tree(d.victim), d.before);
        // What the transfer put in the folder it made comes back out of it,
        // wherever that folder went: the cancel saves nothing.
        EXPECT_EQ(file_bytes((d.dst / "f.txt").string()), "mine");
        EXPECT_FALSE(fs::exists(d.dst / "f(1).txt"));
        EXPECT_FALSE(fs::exists(d.dst / ".stash" / "a.txt"));
        EXPECT_FALSE(fs::exists(d.dst / ".stash" / "b.txt"));
        if (::testing::Test::HasFailure()) break;
    }
}

// The other user makes D/pkg first, holding a conflicting a.txt, and swaps
// it for a link to V while the conflict question is open; then the user
// answers "save".
TEST(file_transfer_finish_moves, a_folder_swapped_during_a_conflict_question_is_not_merged_into) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peer p;
        shared_destination d(p);
        ASSERT_TRUE(p.connect({{"", "null"}}, {"retry_file_move"}));
        const std::string pkg = (d.dst / "pkg").string(), planted = (d.dst / "pkg" / "a.txt").string();
        {
            other_user maker([&] {
                if (::mkdir(pkg.c_str(), 0777) != 0) ::_exit(4);
                const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0 || ::write(fd, "theirs", 6) != 6) ::_exit(5);
                ::close(fd);
            });
            ASSERT_TRUE(maker.ended_well());
        }
        send_files(p, {{"pkg/a.txt", "received a"}, {"pkg/b.txt", "received b"}, {"pkg/c.txt", "received c"}});
        ASSERT_TRUE(asked(p, "retry_file_move"));
        swap_once(swap_paths(d, "pkg"));
        ASSERT_TRUE(p.receiver->ask({"dialog", "save"}).ok);
        wait_for_end(p);
        EXPECT_EQ(tree(d.victim), d.before);
        if (::testing::Test::HasFailure()) break;
    }
}

// Cancels while "transfer_done_saved" is open, after the user changed what
// the transfer had put in place: the take-back takes only what is still
// the transfer's, and the user's entries stay theirs.
TEST(file_transfer_finish_moves, a_cancel_keeps_what_the_user_changed_meanwhile) {
    struct row {
        const char* name;
        std::map<std::string, std::string> before;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> move_answers;  // the conflicts' answers, in order
        void (*user)(const fs::path& dst, const fs::path& elsewhere);
        std::map<std::string, std::string> dst_after, elsewhere_after;
    };
    const std::vector<row> rows{
        {"saved over a received file, editor-style",
         {{"f.txt", "mine"}},
         {{"f.txt", "new"}, {"pkg/a.txt", "received a"}, {"pkg/b.txt", "received b"}},
         {"save"},
         [](const fs::path& dst, const fs::path&) {
             write_file(dst / "pkg" / ".a.txt.swp", "edited a");
             fs::rename(dst / "pkg" / ".a.txt.swp", dst / "pkg" / "a.txt");
         },
         {{"f.txt", "mine"}, {"pkg", "<dir>"}, {"pkg/a.txt", "edited a"}},
         {}},
        {"a replacing file moved elsewhere",
         {{"f.txt", "mine"}, {"r.txt", "my r"}},
         {{"f.txt", "new"}, {"r.txt", "received r"}},
         {"save", "replace"},
         [](const fs::path& dst, const fs::path& elsewhere) { fs::rename(dst / "r.txt", elsewhere / "r.txt"); },
         {{"f.txt", "mine"}, {"r.txt", "my r"}},
         {{"r.txt", "received r"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        peer p;
        const fs::path elsewhere = p.dir.path() / "elsewhere";
        fs::create_directories(elsewhere);
        ASSERT_TRUE(p.connect({{"", "null"}}, {"retry_file_move", "transfer_done_saved"}));
        for (const auto& [name, bytes] : r.before) write_file(p.dst / name, bytes);
        send_files(p, r.files);
        answer_conflicts(p, r.move_answers);
        ASSERT_TRUE(asked(p, "transfer_done_saved"));
        r.user(p.dst, elsewhere);
        const auto cancelled = p.receiver->call(first_transfer, "cancel", "null");
        ASSERT_TRUE(cancelled.ok) << cancelled.error;
        wait_for_end(p);
        EXPECT_EQ(tree(p.dst), r.dst_after);
        EXPECT_EQ(tree(elsewhere), r.elsewhere_after);
    }
}

// The honest path: the user works in the destination while the notice is
// open (a file saved into a received folder, a received file edited
// editor-style), then answers it. Every conflict answer gives the bytes it
// names, and nothing of the working folders is left.
TEST(file_transfer_finish_moves, the_user_at_work_during_the_notice_keeps_everything) {
    struct row {
        const char* name;
        std::vector<std::string> move_answers;  // f.txt, then pkg/y.txt
        std::map<std::string, std::string> dst_after;
    };
    const std::map<std::string, std::string> common{{"f.txt", "mine f"},
                                                    {"f(1).txt", "new f"},
                                                    {"pkg", "<dir>"},
                                                    {"pkg/a.txt", "edited a"},
                                                    {"pkg/own.txt", "the user's, saved meanwhile"},
                                                    {"pkg/sub", "<dir>"},
                                                    {"pkg/sub/x.txt", "received x"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(common.begin(), common.end());
        return more;
    };
    const std::vector<row> rows{
        {"keep both, then replace", {"save", "replace"}, with({{"pkg/y.txt", "received y"}})},
        {"keep both, twice", {"save", "save"}, with({{"pkg/y.txt", "mine y"}, {"pkg/y(1).txt", "received y"}})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        peer p;
        ASSERT_TRUE(p.connect({{"", "null"}}, {"retry_file_move", "transfer_done_saved"}));
        write_file(p.dst / "f.txt", "mine f");
        write_file(p.dst / "pkg" / "y.txt", "mine y");
        send_files(p, {{"f.txt", "new f"}, {"pkg/a.txt", "received a"}, {"pkg/sub/x.txt", "received x"},
                       {"pkg/y.txt", "received y"}});
        answer_conflicts(p, r.move_answers);
        ASSERT_TRUE(asked(p, "transfer_done_saved"));
        write_file(p.dst / "pkg" / "own.txt", "the user's, saved meanwhile");
        write_file(p.dst / "pkg" / ".a.txt.swp", "edited a");
        fs::rename(p.dst / "pkg" / ".a.txt.swp", p.dst / "pkg" / "a.txt");
        ASSERT_TRUE(p.receiver->ask({"dialog", "ok"}).ok);
        wait_for_end(p);
        const auto done = p.done_for("c");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 1);
        EXPECT_EQ(tree(p.dst), r.dst_after);
    }
}

// Runs body on a thread of its own in a private mount namespace, which the
// processes it starts share: its mounts show nowhere else, and go with it.
// Empty, or why there is none.
std::string in_private_mounts(const std::function<void()>& body) {
    if (::geteuid() != 0) return "needs root";
    std::string why;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        body();
    }).join();
    return why;
}

// A tmpfs at a folder, for as long as the scope (in_private_mounts only).
struct tmpfs_at {
    explicit tmpfs_at(const fs::path& folder) : at(folder) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    }
    tmpfs_at(const tmpfs_at&) = delete;
    tmpfs_at& operator=(const tmpfs_at&) = delete;
    ~tmpfs_at() {
        if (mounted) (void)::umount2(at.c_str(), MNT_DETACH);
    }
    fs::path at;
    bool mounted = false;
};

// Random trees of more folders than the moves hold open at once (so that
// folders are let go and reached again, the take-back's too), merged into a
// destination that holds some of their folders and files already, against
// a plain model: every conflict kept both ("(n)" before the last dot) or
// replaced, or, with a cancel, the destination exactly as it was. Top
// folders named in mounted are mount points of another file system.
void random_trees_land_as_the_model_says(const std::vector<std::string>& mounted) {
    struct row {
        const char* name;
        std::string sticky;  // the first conflict's answer, ticked for all
        bool cancel_at_notice;
    };
    const std::vector<row> rows{{"keep both", "save", false},
                                {"replace", "replace", false},
                                {"keep both, then cancel", "save", true},
                                {"cancel at the first conflict", "cancel", false}};
    for (const unsigned seed : {1u, 2u}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", seed " + std::to_string(seed));
            std::mt19937 random(seed);
            const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
            // 8 top folders of 40 folders each, one file in most of them.
            file_list files;
            std::map<std::string, std::string> before;
            for (int t = 0; t < 8; ++t) {
                for (int f = 0; f < 40; ++f) {
                    const std::string folder = "t" + std::to_string(t) + "/s" + std::to_string(f);
                    const std::string name = folder + "/f" + std::to_string(pick(3)) + (pick(2) ? ".txt" : "");
                    if (pick(8) != 0) files.emplace_back(name, test_support::random_bytes(1 + pick(300), random()));
                    switch (pick(6)) {
                    case 0: before[name] = "the user's " + name; break;  // a conflict when received
                    case 1: before[folder + "/u.txt"] = "the user's own"; break;
                    default: break;
                    }
                }
            }
            peer p;
            std::vector<std::unique_ptr<tmpfs_at>> mounts;
            for (const auto& top : mounted) {
                mounts.push_back(std::make_unique<tmpfs_at>(p.dst / top));
                ASSERT_TRUE(mounts.back()->mounted) << std::strerror(errno);
            }
            std::string answer = R"({"action":")" + r.sticky + R"(","checkbox":"true"})";
            std::vector<std::string> open;
            if (r.cancel_at_notice) open.push_back("transfer_done_saved");
            ASSERT_TRUE(p.connect({{"", "null"}, {"retry_file_move", answer}}, open));
            for (const auto& [name, bytes] : before) write_file(p.dst / name, bytes);
            const auto was = tree(p.dst);
            send_files(p, files);
            if (r.cancel_at_notice) {
                ASSERT_TRUE(asked(p, "transfer_done_saved"));
                ASSERT_TRUE(p.receiver->call(first_transfer, "cancel", "null").ok);
            }
            wait_for_end(p);
            std::map<std::string, std::string> model = was;
            if (!r.cancel_at_notice && r.sticky != "cancel") {
                for (const auto& [name, bytes] : files) {
                    for (fs::path up = fs::path(name).parent_path(); !up.empty(); up = up.parent_path())
                        model[up.string()] = "<dir>";
                    std::string at = name;
                    if (model.count(name) != 0 && r.sticky == "save") {
                        const std::string dir = fs::path(name).parent_path().string(), base = fs::path(name).filename().string();
                        const size_t dot = base.rfind('.');
                        for (int n = 1; model.count(at) != 0; ++n)
                            at = dir + "/" + (dot == std::string::npos ? base + "(" + std::to_string(n) + ")"
                                                                       : base.substr(0, dot) + "(" + std::to_string(n) + ")" + base.substr(dot));
                    }
                    model[at] = bytes;
                }
            }
            EXPECT_EQ(tree(p.dst), model);
        }
    }
}

TEST(file_transfer_finish_moves, random_trees_land_as_the_model_says) { random_trees_land_as_the_model_says({}); }

// The same, with some top folders on file systems of their own: what lands
// there is copied, and taken back, as the model says.
TEST(file_transfer_finish_moves, random_trees_onto_other_file_systems_land_as_the_model_says) {
    const std::string skipped = in_private_mounts([] { random_trees_land_as_the_model_says({"t1", "t5"}); });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Four trees 600 folders deep, received at once (their last questions
// answered together, so that all four make their moves at the same time),
// into a host at a soft limit of 512 descriptors: all four arrive whole,
// and the host never holds more.
TEST(file_transfer_finish_moves, four_deep_trees_at_once_stay_within_512_descriptors) {
    peer p;
    ASSERT_TRUE(p.connect({{"", "null"}}, {"transfer_done"}));
    const pid_t host = p.receiver->pid();
    ASSERT_TRUE(test_support::limit_descriptors(host, 512));
    test_support::peak_descriptors peak(host);
    const file_list all = send_four_deep_trees(p, "c", 600);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return asked_count(p, "transfer_done") == 4; }, 60000));
    for (int t = 0; t < 4; ++t) ASSERT_TRUE(p.receiver->ask({"dialog", "ok"}).ok);
    ASSERT_NO_FATAL_FAILURE(four_end_with(p, "c", 1));
    EXPECT_EQ(tree(p.dst), with_folders(all));
    EXPECT_LE(peak.peak(), 512u);
    std::cout << "peak open descriptors of the receiving host: " << peak.peak() << "\n";
}

// Four trees 400 folders deep arrive, then arrive again: each second one
// stops at its first conflict, the deepest file, and the four questions
// stay open. Meanwhile the host, at a soft limit of 512 descriptors, holds
// no more; cancelled, the second ones leave the first as they were.
TEST(file_transfer_finish_moves, deep_trees_sent_twice_hold_few_descriptors_while_their_questions_are_open) {
    peer p;
    ASSERT_TRUE(p.connect({{"", "null"}}, {"retry_file_move"}));
    const pid_t host = p.receiver->pid();
    ASSERT_TRUE(test_support::limit_descriptors(host, 512));
    test_support::peak_descriptors peak(host);
    const file_list all = send_four_deep_trees(p, "a", 400);
    ASSERT_NO_FATAL_FAILURE(four_end_with(p, "a", 1));
    ASSERT_EQ(tree(p.dst), with_folders(all));
    (void)send_four_deep_trees(p, "b", 400, "again ");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return asked_count(p, "retry_file_move") == 4; }, 60000));
    const size_t held = test_support::open_descriptors(host).size();
    EXPECT_LE(held, 512u);
    for (int t = 0; t < 4; ++t) ASSERT_TRUE(p.receiver->ask({"dialog", "cancel"}).ok);
    ASSERT_NO_FATAL_FAILURE(four_end_with(p, "b", 2));
    EXPECT_EQ(tree(p.dst), with_folders(all));
    EXPECT_LE(peak.peak(), 512u);
    std::cout << "open descriptors of the receiving host with the questions open: " << held
              << ", peak: " << peak.peak() << "\n";
}

// The host runs out of descriptors while a conflict question is open (its
// limit set to the number its next descriptor would get), then "save" is
// answered: the moves after it fail at the first folder they make, as the
// folders they use are the only ones they hold. The failure is logged as
// what it is, and all they made goes again.
TEST(file_transfer_finish_moves, a_receive_that_fails_midway_leaves_no_folder_it_made) {
    peer p;
    ASSERT_TRUE(p.connect({{"", "null"}}, {"retry_file_move"}));
    write_file(p.dst / "c.txt", "mine");
    const auto was = tree(p.dst);
    file_list files{{"c.txt", "received c"}};
    const file_list deep = deep_tree("d", 20);
    files.insert(files.end(), deep.begin(), deep.end());
    send_files(p, files);
    ASSERT_TRUE(asked(p, "retry_file_move"));
    const pid_t host = p.receiver->pid();
    ASSERT_TRUE(test_support::limit_descriptors(host, static_cast<rlim_t>(test_support::lowest_free_descriptor(host))));
    ASSERT_TRUE(p.receiver->ask({"dialog", "save"}).ok);
    const auto done = p.done_for("c", 60000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 2);
    EXPECT_EQ(tree(p.dst), was);
    const std::string log = p.receiver->log();
    EXPECT_NE(log.find("Too many open files"), std::string::npos);
    EXPECT_EQ(log.find("swapped"), std::string::npos);
}

// A replaced entry of the user's that a cancel cannot put back (the user
// saved over the received one meanwhile) is kept beside it: a dotfile keeps
// its dot, the mark goes before a short last extension only, and a long
// name is cut (at a whole UTF-8 character) so that the kept name can be
// made. The longest name here is the longest a receive can carry: its part
// file's name is 255 bytes.
TEST(file_transfer_finish_moves, a_kept_entry_gets_a_name_that_can_be_made) {
    std::string accents;
    for (int i = 0; i < 120; ++i) accents += "\xc3\xa9";  // 240 bytes of U+00E9
    const std::vector<std::pair<std::string, std::string>> rows{
        {".bashrc", ".bashrc (kept after cancel)"},
        {"v1.2 notes", "v1.2 notes (kept after cancel)"},
        {"notes", "notes (kept after cancel)"},
        {"report.tar.gz", "report.tar (kept after cancel).gz"},
        {".config.json", ".config (kept after cancel).json"},
        // 245 bytes: 231 of its stem are left for the mark and ".txt".
        {std::string(241, 'x') + ".txt", std::string(231, 'x') + " (kept after cancel).txt"},
        // The cut falls inside the 116th character: 115 are left.
        {accents + ".txt", accents.substr(0, 230) + " (kept after cancel).txt"},
    };
    for (const auto& [name, kept] : rows) {
        SCOPED_TRACE(name);
        peer p;
        ASSERT_TRUE(p.connect({{"", "null"}}, {"retry_file_move", "transfer_done_saved"}));
        write_file(p.dst / "!f.txt", "mine f");
        write_file(p.dst / name, "mine");
        send_files(p, {{"!f.txt", "new f"}, {name, "received"}});
        answer_conflicts(p, {"save", "replace"});
        ASSERT_TRUE(asked(p, "transfer_done_saved"));
        write_file(p.dst / ".edit", "edited");
        fs::rename(p.dst / ".edit", p.dst / name);
        ASSERT_TRUE(p.receiver->call(first_transfer, "cancel", "null").ok);
        wait_for_end(p);
        EXPECT_EQ(tree(p.dst), (std::map<std::string, std::string>{{"!f.txt", "mine f"}, {name, "edited"}, {kept, "mine"}}));
    }
}

// A received folder whose place is a mount point of another file system
// (a tmpfs mounted in the destination): every file arrives, each conflict
// as answered, and a cancel after the moves takes back what they put on
// the mount, the user's replaced entry too. Nothing of the working folder
// is left on either side.
TEST(file_transfer_finish_moves, a_folder_onto_another_file_system_arrives_as_answered) {
    struct row {
        const char* name;
        std::map<std::string, std::string> before;
        std::vector<std::string> move_answers;  // mnt/a.txt, then top.txt, as they conflict
        bool cancel_at_notice;
        std::map<std::string, std::string> dst_after;
        int32_t status;
    };
    const file_list files{{"top.txt", "received top"},
                          {"mnt/a.txt", "received a"},
                          {"mnt/sub/b.txt", "received b"},
                          {"mnt/sub/deeper/c.txt", "received c"}};
    const std::map<std::string, std::string> received{{"top.txt", "received top"},
                                                      {"mnt", "<dir>"},
                                                      {"mnt/sub", "<dir>"},
                                                      {"mnt/sub/b.txt", "received b"},
                                                      {"mnt/sub/deeper", "<dir>"},
                                                      {"mnt/sub/deeper/c.txt", "received c"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(received.begin(), received.end());
        return more;
    };
    const std::vector<row> rows{
        {"new files", {}, {}, false, with({{"mnt/a.txt", "received a"}}), 1},
        {"a conflict kept both",
         {{"mnt/a.txt", "my a"}},
         {"save"},
         false,
         with({{"mnt/a.txt", "my a"}, {"mnt/a(1).txt", "received a"}}),
         1},
        {"a conflict replaced", {{"mnt/a.txt", "my a"}}, {"replace"}, false, with({{"mnt/a.txt", "received a"}}), 1},
        {"replaced, then cancelled",
         {{"top.txt", "my top"}, {"mnt/a.txt", "my a"}},
         {"replace", "save"},
         true,
         {{"top.txt", "my top"}, {"mnt", "<dir>"}, {"mnt/a.txt", "my a"}},
         2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string skipped = in_private_mounts([&] {
            peer p;
            const tmpfs_at mount(p.dst / "mnt");
            ASSERT_TRUE(mount.mounted) << std::strerror(errno);
            std::vector<std::string> open{"retry_file_move"};
            if (r.cancel_at_notice) open.push_back("transfer_done_saved");
            ASSERT_TRUE(p.connect({{"", "null"}}, open));
            for (const auto& [name, bytes] : r.before) write_file(p.dst / name, bytes);
            send_files(p, files);
            answer_conflicts(p, r.move_answers);
            if (r.cancel_at_notice) {
                ASSERT_TRUE(asked(p, "transfer_done_saved"));
                ASSERT_TRUE(p.receiver->call(first_transfer, "cancel", "null").ok);
            }
            const auto done = p.done_for("c", 60000);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->status, r.status);
            EXPECT_EQ(tree(p.dst), r.dst_after);
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
    }
}

// A chain deeper than a small stack could hold a frame a level, received by
// a host whose threads have such stacks: it arrives whole, and the working
// folder, emptied, goes.
TEST(file_transfer_finish_moves, a_tree_deeper_than_a_small_stack_arrives_whole) {
    constexpr rlim_t small_stack = 192 * 1024;
    rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &was), 0);
    rlimit small = was;
    small.rlim_cur = small_stack;
    // The host's threads get the stack its start finds as the limit.
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &small), 0);
    std::optional<peer> started;
    started.emplace();
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &was), 0);
    peer& p = *started;
    ASSERT_TRUE(p.connect({{"", "null"}}));
    const file_list files = deep_tree("t", 600);
    send_files(p, files);
    const auto done = p.done_for("c", 120000);
    ASSERT_TRUE(done) << "no done packet";
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(tree(p.dst), with_folders(files));
}

// A received folder of the longest name meets a file of that name; kept
// both, it goes under a numbered name cut to fit, with all it holds.
TEST(file_transfer_finish_moves, a_longest_name_kept_both_gets_a_name_that_can_be_made) {
    const std::string name = std::string(251, 'x') + ".dir";
    peer p;
    ASSERT_TRUE(p.connect({{"", "null"}, {"retry_file_move", R"({"action":"save"})"}}));
    write_file(p.dst / name, "mine");
    send_files(p, {{name + "/f.txt", "received f"}});
    wait_for_end(p);
    const auto done = p.done_for("c");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 1);
    const std::string numbered = std::string(248, 'x') + "(1).dir";
    EXPECT_EQ(tree(p.dst), (std::map<std::string, std::string>{
                               {name, "mine"}, {numbered, "<dir>"}, {numbered + "/f.txt", "received f"}}));
}

} // namespace
