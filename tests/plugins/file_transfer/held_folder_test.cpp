#include "plugins/file_transfer/src/held_folder.h"
#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <pthread.h>
#include <set>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

// The bound lowered for one test, and given back at its end.
struct lowered_bound {
    explicit lowered_bound(int bound) { ft::held_folder::set_bound_for_tests(bound); }
    ~lowered_bound() { ft::held_folder::set_bound_for_tests(0); }
};

// Folders let go are reached again a folder at a time for one test, as
// where the kernel has no open beneath a folder.
struct walking_steps {
    explicit walking_steps(bool steps) { ft::held_folder::walk_steps_for_tests(steps); }
    ~walking_steps() { ft::held_folder::walk_steps_for_tests(false); }
};

ft::entry_id id_at(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return ft::id_of(st);
}

ft::entry_id id_of_fd(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return ft::id_of(st);
}

// A random tree of folders, held from four threads at once past a bound of
// five: every descriptor handed out is the folder the plain model (its
// path) names, one in use stays that folder while others are let go, and
// the process never holds more than the bound and the folders in use;
// reached again in one open beneath the nearest folder held, or a folder at
// a time.
TEST(held_folder, folders_let_go_and_reached_again_are_the_folders_they_were) {
    constexpr int bound = 5, threads = 4, steps = 3000;
    for (const bool by_steps : {false, true})
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + (by_steps ? ", a folder at a time" : ""));
        const walking_steps walk(by_steps);
        temp_dir dir;
        std::mt19937 random(seed);
        // Relative path to its folders below; depth up to 40.
        std::map<std::string, std::vector<std::string>> children{{"", {}}};
        std::map<std::string, ft::entry_id> model{{"", id_at(dir.path())}};
        std::vector<std::string> all{""};
        for (int i = 0; i < 300; ++i) {
            const std::string parent = all[random() % all.size()];
            if (std::count(parent.begin(), parent.end(), '/') >= 40) continue;
            const std::string name = "f" + std::to_string(i);
            const std::string path = parent.empty() ? name : parent + "/" + name;
            ASSERT_TRUE(fs::create_directory(dir.path() / path));
            children[parent].push_back(name);
            children[path] = {};
            model[path] = id_at(dir.path() / path);
            all.push_back(path);
        }
        const lowered_bound lowered(bound);
        std::vector<std::thread> workers;
        std::vector<std::string> failures(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::mt19937 r(seed * 100 + static_cast<unsigned>(t));
                std::string failure;
                std::map<std::string, ft::held_folder::ref> refs{
                    {"", ft::held_folder::open_root(dir.path().string(), false, nullptr, failure)}};
                if (!refs[""]) {
                    failures[t] = "root: " + failure;
                    return;
                }
                const auto check = [&](const std::string& path, const ft::held_folder::use& u) {
                    if (!u) failures[t] = path + ": " + failure;
                    else if (id_of_fd(u.fd()) != model.at(path)) failures[t] = path + ": another folder";
                    return failures[t].empty();
                };
                for (int step = 0; step < steps && failures[t].empty(); ++step) {
                    auto it = refs.begin();
                    std::advance(it, static_cast<long>(r() % refs.size()));
                    const std::string path = it->first;
                    const ft::held_folder::ref f = it->second;
                    const auto& below = children.at(path);
                    switch (r() % 4) {
                    case 0:
                    case 1: {
                        if (below.empty()) break;
                        const std::string name = below[r() % below.size()];
                        const std::string child = path.empty() ? name : path + "/" + name;
                        const auto c = ft::held_folder::open_below(f, name, failure);
                        if (!c || c->id() != model.at(child)) failures[t] = child + ": " + failure;
                        else refs[child] = c;
                        break;
                    }
                    case 2: {
                        // In use while another folder is opened: it stays itself.
                        const ft::held_folder::use u = f->fd(failure);
                        if (!check(path, u) || below.empty()) break;
                        const auto c = ft::held_folder::open_below(f, below[r() % below.size()], failure);
                        if (!c) failures[t] = path + " below: " + failure;
                        (void)check(path, u);
                        break;
                    }
                    default:
                        if (!path.empty()) refs.erase(path);
                        break;
                    }
                    // Each thread has at most two in use at once.
                    if (const int held = ft::held_folder::held(); held > bound + 2 * threads)
                        failures[t] = std::to_string(held) + " held";
                }
            });
        }
        for (auto& w : workers) w.join();
        for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_EQ(ft::held_folder::held(), 0);
    }
}

// A folder let go and then swapped for another (below its root, or the
// root itself) is not reached again; nor is one reached through a link put
// in place of a folder on its way, even when the link leads to it.
TEST(held_folder, a_folder_let_go_and_swapped_is_not_reached_again) {
    struct row {
        const char* name;
        void (*change)(const fs::path& top, const fs::path& aside);
        const char* failure;
    };
    const std::vector<row> rows{
        {"the root",
         [](const fs::path& top, const fs::path& aside) {
             fs::rename(top, aside);
             fs::create_directories(top / "a" / "b");
         },
         "is not the folder it was"},
        {"a folder below",
         [](const fs::path& top, const fs::path& aside) {
             fs::rename(top / "a", aside);
             fs::create_directories(top / "a" / "b");
         },
         "is not the folder it was"},
        {"a link to it in place of a folder on its way",
         [](const fs::path& top, const fs::path& aside) {
             fs::rename(top / "a", aside);
             fs::create_directory_symlink(aside, top / "a");
         },
         // Refused as a link (a folder at a time: as no folder).
         "open "},
    };
    for (const bool by_steps : {false, true})
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (by_steps ? ", a folder at a time" : ""));
        const walking_steps walk(by_steps);
        temp_dir dir;
        const fs::path top = dir.path() / "top";
        fs::create_directories(top / "a" / "b");
        fs::create_directories(top / "c" / "d");
        const lowered_bound lowered(1);
        std::string failure;
        const auto root = ft::held_folder::open_root(top.string(), false, nullptr, failure);
        ASSERT_TRUE(root) << failure;
        const auto a = ft::held_folder::open_below(root, "a", failure);
        ASSERT_TRUE(a) << failure;
        const auto b = ft::held_folder::open_below(a, "b", failure);
        ASSERT_TRUE(b) << failure;
        // The last ones opened hold the one place: the others were let go.
        const auto c = ft::held_folder::open_below(root, "c", failure);
        ASSERT_TRUE(c) << failure;
        ASSERT_TRUE(ft::held_folder::open_below(c, "d", failure)) << failure;
        r.change(top, dir.path() / "aside");
        EXPECT_FALSE(b->fd(failure));
        EXPECT_NE(failure.find(r.failure), std::string::npos) << failure;
    }
}

// Out of descriptors, with folders held that are not in use: they are let
// go, and the open that needed the room goes on, as does a listing.
TEST(held_folder, out_of_descriptors_the_idle_folders_make_room) {
    temp_dir dir;
    for (int i = 0; i < 8; ++i) fs::create_directories(dir.path() / ("f" + std::to_string(i)) / "in" / "x");
    const ft::entry_id in_id = id_at(dir.path() / "f3" / "in");
    const std::string failures = test_support::failures_in_child([&](std::ostringstream& out) {
        std::string failure;
        const auto root = ft::held_folder::open_root(dir.path().string(), false, nullptr, failure);
        std::vector<ft::held_folder::ref> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(ft::held_folder::open_below(root, "f" + std::to_string(i), failure));
        if (ft::held_folder::held() != 9) out << ft::held_folder::held() << " held at first; ";
        // No room for one more descriptor.
        int lowest = 0;
        while (::fcntl(lowest, F_GETFD) >= 0) ++lowest;
        const struct rlimit limit {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) out << "setrlimit; ";
        if (const int fd = ::open("/", O_RDONLY | O_CLOEXEC); fd >= 0 || errno != EMFILE) out << "room left; ";
        const auto in = ft::held_folder::open_below(idle[3], "in", failure);
        if (!in) {
            out << "open below: " << failure;
            return;
        }
        if (in->id() != in_id) out << "another folder; ";
        const ft::held_folder::use at = in->fd(failure);
        std::vector<std::string> names;
        if (!at || !ft::entry_names(at.fd(), names, failure)) out << "listing: " << failure;
        else if (names != std::vector<std::string>{"x"}) out << "listed " << names.size() << " names";
    });
    EXPECT_EQ(failures, "");
}

// The name an entry of the user's is kept under fits a name's 255 bytes,
// its counter too, cut at a whole UTF-8 character.
TEST(held_folder, a_kept_name_fits_a_name) {
    temp_dir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string accents;
    for (int i = 0; i < 126; ++i) accents += "\xc3\xa9";  // 252 bytes
    const std::string long_name = std::string(251, 'x') + ".txt";
    struct row {
        std::string name, taken, kept;
    };
    const std::vector<row> rows{
        {long_name, "", std::string(231, 'x') + " (kept after cancel).txt"},
        {long_name, std::string(231, 'x') + " (kept after cancel).txt", std::string(228, 'x') + " (kept after cancel)(1).txt"},
        {accents + "\xc3\xa9", "", accents.substr(0, 234) + " (kept after cancel)"},
        {".bashrc", ".bashrc (kept after cancel)", ".bashrc (kept after cancel)(1)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kept);
        if (!r.taken.empty()) {
            const int made = ::open((dir.path() / r.taken).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(made, 0);
            ::close(made);
        }
        const std::string kept = ft::kept_name_at(fd, r.name);
        EXPECT_EQ(kept, r.kept);
        EXPECT_LE(kept.size(), size_t{NAME_MAX});
        if (!r.taken.empty()) fs::remove(dir.path() / r.taken);
    }
    ::close(fd);
}

// A name numbered for a free one fits a name's 255 bytes: the part before
// the last dot is cut first (at a whole UTF-8 character), the part from it
// only when that is not enough; and the name can be made.
TEST(held_folder, a_free_name_fits_a_name) {
    temp_dir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string accents;
    for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";  // 254 bytes
    struct row {
        std::string name;
        std::vector<std::string> taken;  // besides name
        std::string free;
    };
    const std::vector<row> rows{
        {"report.txt", {}, "report(1).txt"},
        {std::string(249, 'x') + ".txt", {}, std::string(248, 'x') + "(1).txt"},
        {std::string(251, 'x') + ".txt", {}, std::string(248, 'x') + "(1).txt"},
        {std::string(251, 'x') + ".txt", {std::string(248, 'x') + "(1).txt"}, std::string(248, 'x') + "(2).txt"},
        // The 127th character would be cut through: 125 are left after "a".
        {"a" + accents, {}, "a" + accents.substr(0, 250) + "(1)"},
        {std::string(255, 'y'), {}, std::string(252, 'y') + "(1)"},
        // Nothing before the dot to cut: the part after it goes.
        {"." + std::string(254, 'z'), {}, "(1)." + std::string(251, 'z')},
        {"ab." + std::string(252, 'z'), {}, "ab(1)." + std::string(249, 'z')},
    };
    const auto make = [&](const std::string& name) {
        const int made = ::openat(fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(made, 0) << name.size() << " bytes: " << std::strerror(errno);
        if (made >= 0) ::close(made);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.free);
        make(r.name);
        for (const auto& t : r.taken) make(t);
        const std::string free = ft::free_name_at(fd, r.name);
        EXPECT_EQ(free, r.free);
        make(free);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    }
    ::close(fd);
}

// A tree deeper than a small stack could walk a frame a level, cleared on
// a thread with such a stack: all of it goes, the top folder stays.
TEST(held_folder, a_tree_of_any_depth_is_cleared_on_a_small_stack) {
    constexpr int depth = 2000;
    temp_dir dir;
    std::set<ft::entry_id> discard;
    {
        int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        for (int level = 0; level < depth; ++level) {
            const int file = ::openat(at, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            discard.insert(id_of_fd(file));
            ::close(file);
            ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
            const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = below;
            ASSERT_GE(at, 0);
        }
        ::close(at);
    }
    const std::string failures = test_support::failures_in_child([&](std::ostringstream& out) {
        struct job {
            std::string top;
            const std::set<ft::entry_id>* discard;
            std::vector<std::string> kept;
            std::string failure;
        } j{dir.path().string(), &discard, {}, {}};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 128 * 1024);
        pthread_t thread;
        const auto run = [](void* arg) -> void* {
            auto& on = *static_cast<job*>(arg);
            const auto top = ft::held_folder::open_root(on.top, false, nullptr, on.failure);
            if (top) ft::clear_folder(top, *on.discard, on.kept);
            return nullptr;
        };
        if (pthread_create(&thread, &attr, run, &j) != 0) {
            out << "no thread";
            return;
        }
        pthread_join(thread, nullptr);
        out << j.failure;
        for (const auto& k : j.kept) out << "kept " << k << "\n";
    });
    EXPECT_EQ(failures, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
