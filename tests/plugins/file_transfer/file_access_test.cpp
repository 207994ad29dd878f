/*
 * Exercises the transfer plugin's file layer. ft::file keeps an in-process lock table of many
 * readers or one writer per path, with an owner token that lets a writer's transfer read back. It
 * refuses anything but regular files and keeps peer-supplied names below a destination folder.
 * folder_cache and held_folder reach deep folders without a descriptor each. Further groups check
 * path helpers, glob escaping and how ft::add_send_path builds an encoded send list, all on
 * temp_dir folders.
 */
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/netbuf.h"
#include "plugins/file_transfer/src/file_access.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

TEST(FileAccess, ReadersShareWritersAreAlone) {
    temp_dir dir;
    const std::string p = dir / "a.bin";
    pelk::write_file(p, "abc");
    ft::file r1, r2, w;
    std::string err;
    // Traced: two readers coexist. A writer gets "File is locked" while either reader remains, and
    // a locked delete throws and keeps the file. Once the writer holds the path, a new reader is
    // refused too.
    ASSERT_TRUE(r1.open(p, ft::mode_read, &err)) << err;
    ASSERT_TRUE(r2.open(p, ft::mode_read, &err)) << err;
    EXPECT_FALSE(w.open(p, ft::mode_write_new, &err));
    EXPECT_EQ(err, "File is locked");
    EXPECT_THROW(ft::delete_file_locked(p), pelk::exception);
    EXPECT_EQ(pelk::read_file(p), "abc");  // the refused delete left it alone
    r1.close();
    EXPECT_FALSE(w.open(p, ft::mode_append, &err));
    r2.close();
    ASSERT_TRUE(w.open(p, ft::mode_append, &err)) << err;
    ft::file r3;
    EXPECT_FALSE(r3.open(p, ft::mode_read, &err));
    EXPECT_EQ(err, "File is locked");
    // The writer's own transfer may read it back (resume comparison).
    const int owner = 0;
    w.close();
    ASSERT_TRUE(w.open(p, ft::mode_append, &err, &owner));
    EXPECT_TRUE(r3.open(p, ft::mode_read, &err, &owner)) << err;
    // owner and other both hold 0, yet a reader passing &other is refused. Ownership goes by the
    // pointer's identity, not the value it points at.
    const int other = 0;
    ft::file r4;
    EXPECT_FALSE(r4.open(p, ft::mode_read, &err, &other));
}

TEST(FileAccess, SizeAndReadSome) {
    temp_dir dir;
    const std::string p = dir / "b.bin";
    pelk::write_file(p, "0123456789");
    ft::file f;
    netbuf out;
    // A handle that was never opened reports size 0 and reads 0 bytes instead of failing.
    EXPECT_EQ(ft::file_size(f), 0u);
    EXPECT_EQ(ft::read_some(f, 4, out), 0);
    ASSERT_TRUE(f.open(p, ft::mode_read));
    EXPECT_EQ(ft::file_size(f), 10u);
    EXPECT_EQ(ft::read_some(f, 4, out), 4);
    // read_some appends to out and returns the count. Asking for 100 bytes at offset 4 gives the 6
    // that are left.
    EXPECT_EQ(ft::read_some(f, 100, out), 6);
    EXPECT_EQ(out.to_string(), "0123456789");
}

TEST(FileAccess, DirectoryForWritingFailsAndReleases) {
    temp_dir dir;
    const std::string d = dir / "sub";
    fs::create_directory(d);
    ft::file f;
    std::string err;
    // A directory fails with an error of its own, not the lock message.
    EXPECT_FALSE(f.open(d, ft::mode_write_new, &err));
    EXPECT_NE(err, "File is locked");
    EXPECT_FALSE(err.empty());
    // The entry was released: a plain reader would not be refused by the table.
    const std::string p = dir / "sub" / "x";
    pelk::write_file(p, "x");
    ft::file g;
    EXPECT_TRUE(g.open(p, ft::mode_write_new, &err)) << err;
}

// What a local user may plant where a file is read or written: every open
// takes a regular file only and fails at once on the rest (a blocking open
// of a FIFO would hold its thread until someone opened the other end), and
// a file to send follows a link only when told to.
TEST(FileAccess, OnlyRegularFilesOpenAndNothingWaits) {
    temp_dir dir;
    // zero links to a character device, so even a link that is followed ends on something that is
    // not regular.
    const std::string regular = dir / "f", fifo = dir / "p", link = dir / "l", zero = dir / "zero";
    pelk::write_file(regular, "data");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(regular, link);
    fs::create_symlink("/dev/zero", zero);
    struct row {
        const char* what;
        std::function<bool(ft::file&, std::string&)> open;
        bool opens;
        std::string error;  // when it does not open; empty: any
    };
    const std::string not_regular = "not a regular file";
    // The boolean argument of open_source says whether a link may be followed. The link opens with
    // true and fails with false, and after that the target must still be regular, so the link to
    // /dev/zero fails. Writing to a FIFO only needs to fail with some message.
    const row rows[] = {
        {"source", [&](ft::file& f, std::string& e) { return f.open_source(regular, false, &e); }, true, ""},
        {"listed link", [&](ft::file& f, std::string& e) { return f.open_source(link, true, &e); }, true, ""},
        {"unlisted link", [&](ft::file& f, std::string& e) { return f.open_source(link, false, &e); }, false, ""},
        {"FIFO to send", [&](ft::file& f, std::string& e) { return f.open_source(fifo, false, &e); }, false,
         not_regular},
        {"listed link to a device", [&](ft::file& f, std::string& e) { return f.open_source(zero, true, &e); },
         false, not_regular},
        {"FIFO read", [&](ft::file& f, std::string& e) { return f.open(fifo, ft::mode_read, &e); }, false,
         not_regular},
        {"FIFO updated", [&](ft::file& f, std::string& e) { return f.open(fifo, ft::mode_update, &e); }, false,
         not_regular},
        {"FIFO written", [&](ft::file& f, std::string& e) { return f.open(fifo, ft::mode_write_new, &e); }, false,
         ""},
        {"FIFO read below a folder",
         [&](ft::file& f, std::string& e) { return f.open_beneath(dir.path(), "p", ft::mode_read, &e); }, false,
         not_regular},
        {"FIFO written below a folder",
         [&](ft::file& f, std::string& e) { return f.open_beneath(dir.path(), "p", ft::mode_write_new, &e); },
         false, ""},
    };
    for (const row& r : rows) {
        ft::file f;
        std::string error;
        EXPECT_EQ(r.open(f, error), r.opens) << r.what << ": " << error;
        if (r.opens) {
            // Reads as a plain file again: the non-blocking flag is gone.
            EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0) << r.what;
            netbuf out;
            // 4 is the length of "data", the only regular content, reached directly or through the
            // link.
            EXPECT_EQ(ft::read_some(f, 100, out), 4) << r.what;
        } else {
            // A refused open leaves the handle closed and always leaves a message.
            EXPECT_FALSE(f.is_open()) << r.what;
            EXPECT_FALSE(error.empty()) << r.what;
            if (!r.error.empty()) {
                EXPECT_EQ(error, r.error) << r.what;
            }
        }
    }
    // Every refusal gave its table entry back.
    ft::file w;
    std::string error;
    EXPECT_TRUE(w.open(regular, ft::mode_append, &error)) << error;
}

// A file whose size reads as 0 is read to its end when it holds bytes all
// the same (/proc/version), within the limit given; an empty one stays as it
// is. Afterwards the handle reads, seeks and sizes the bytes counted, and a
// writer of the path is still refused.
TEST(FileAccess, UnsizedFilesAreCountedWithinALimit) {
    temp_dir dir;
    const std::string empty = dir / "empty";
    pelk::write_file(empty, "");
    const std::string version = pelk::read_file("/proc/version");
    ASSERT_FALSE(version.empty());
    struct row {
        std::string path;
        uint64_t limit;
        int64_t size;  // -1: refused
        std::string bytes;
    };
    // Cases: the empty file settles to 0. /proc/version settles to its real length when the limit
    // equals that length. With one byte less it is refused with a message containing "more than".
    for (const row& r : {row{empty, 0, 0, ""}, row{"/proc/version", version.size(), int64_t(version.size()), version},
                         row{"/proc/version", version.size() - 1, -1, ""}}) {
        SCOPED_TRACE(r.path + " within " + std::to_string(r.limit));
        ft::file f;
        // /proc/version is a regular file, so open_source takes it even though its reported size
        // is 0.
        ASSERT_TRUE(f.open_source(r.path, false));
        std::string error;
        // settle_unsized returns the counted size, or -1 when the bytes go past the limit.
        EXPECT_EQ(f.settle_unsized(r.limit, &error), r.size);
        if (r.size < 0) {
            EXPECT_NE(error.find("more than"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(ft::file_size(f), static_cast<uint64_t>(r.size));
        netbuf out;
        // A request of 1 << 20 bytes, 1048576, covers everything counted, so one read returns it
        // all.
        EXPECT_EQ(ft::read_block(f, 1 << 20, out), r.size);
        EXPECT_EQ(out.to_string(), r.bytes);
        if (!r.bytes.empty()) {
            // Seeking back to byte 1 and reading again shows the handle serves the counted bytes
            // from any offset.
            ASSERT_TRUE(ft::seek(f, 1, SEEK_SET));
            netbuf rest;
            (void)ft::read_block(f, 1 << 20, rest);
            EXPECT_EQ(rest.to_string(), r.bytes.substr(1));
        }
        ft::file w;
        // The source still holds its reader entry for the path, so update mode is refused by the
        // lock table.
        EXPECT_FALSE(w.open(r.path, ft::mode_update, &error));
        EXPECT_EQ(error, "File is locked");
    }
}

// The writer also holds an fcntl write lock, which works between processes, unlike the in-process
// table. The forked child opens the file itself and tries F_SETLK over the whole file, since
// l_start and l_len are 0. It exits 0 only if the open succeeded and the lock was refused.
TEST(FileAccess, AdvisoryLockKeepsOtherProcessesOut) {
    temp_dir dir;
    const std::string p = dir / "c.bin";
    ft::file w;
    ASSERT_TRUE(w.open(p, ft::mode_write_new));
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(p.c_str(), O_WRONLY);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // _exit leaves the child without running the gtest and static teardown it inherited from
        // the parent.
        _exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The locked delete removes a link, never empties what it points at.
TEST(FileAccess, LockedDeleteNeverTruncates) {
    temp_dir dir;
    const std::string target = dir / "outside.txt";
    pelk::write_file(target, "keep me");
    const std::string link = dir / "link";
    fs::create_symlink(target, link);
    // Both a symbolic and a hard link are removed as names only, and the target keeps its bytes. A
    // missing path throws.
    ft::delete_file_locked(link);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(pelk::read_file(target), "keep me");

    const std::string hard = dir / "hard";
    fs::create_hard_link(target, hard);
    ft::delete_file_locked(hard);
    EXPECT_EQ(pelk::read_file(target), "keep me");
    EXPECT_THROW(ft::delete_file_locked(dir / "missing"), pelk::exception);
}

TEST(FileAccess, PeerNamesStayBelowTheDestination) {
    // Refused: empty, absolute, any ".." part, empty or "." parts, a trailing slash, and an
    // embedded NUL, built with an explicit length of 3 so the literal does not stop at it. Dots
    // inside a name, a leading dot, spaces and brackets all pass.
    const std::vector<std::string> bad = {"",      "/etc/passwd", "..",       "a/../../b", "a//b", "./a",
                                          "a/.",   "a/",          "../x",     std::string("a\0b", 3)};
    for (const auto& n : bad) EXPECT_FALSE(ft::peer_name_problem(n).empty()) << n;
    for (const std::string n : {"a", "a/b/c", "..a", "a..", ".hidden", "x y/[z]"})
        EXPECT_TRUE(ft::peer_name_problem(n).empty()) << n;

    temp_dir dir;
    const std::string dest = dir / "dest";
    const std::string outside = dir / "outside";
    fs::create_directory(dest);
    fs::create_directory(outside);
    ft::file f;
    std::string err;
    // Even with create_dirs true, climbing out with ".." or giving an absolute name fails.
    EXPECT_FALSE(f.open_beneath(dest, "../outside/x", ft::mode_write_new, &err, nullptr, true));
    EXPECT_FALSE(f.open_beneath(dest, outside + "/x", ft::mode_write_new, &err, nullptr, true));

    // Links planted in the destination are not followed, as folder or file.
    fs::create_directory_symlink(outside, dest + "/ln");
    pelk::write_file(outside + "/f", "outside");
    fs::create_symlink(outside + "/f", dest + "/lf");
    // A link to a folder is not walked through, and a link as the final name is neither written
    // nor read. Nothing appears or changes outside.
    EXPECT_FALSE(f.open_beneath(dest, "ln/x", ft::mode_write_new, &err, nullptr, true));
    EXPECT_FALSE(f.open_beneath(dest, "lf", ft::mode_write_new, &err));
    EXPECT_FALSE(f.open_beneath(dest, "lf", ft::mode_read, &err));
    EXPECT_EQ(pelk::read_file(outside + "/f"), "outside");
    EXPECT_FALSE(fs::exists(outside + "/x"));

    std::vector<std::string> created;
    ASSERT_TRUE(f.open_beneath(dest, "n1/n2/file", ft::mode_write_new, &err, nullptr, true, &created)) << err;
    // created lists the folders made on the way, relative to dest, parent first.
    EXPECT_EQ(created, (std::vector<std::string>{"n1", "n1/n2"}));
    ASSERT_TRUE(ft::write_netbuf(f, netbuf("data")));
    f.close();
    EXPECT_EQ(pelk::read_file(dest + "/n1/n2/file"), "data");
    // The lock table knows the file under its full path.
    ft::file w, r;
    ASSERT_TRUE(w.open_beneath(dest, "n1/n2/file", ft::mode_append, &err));
    // Opened through open_beneath, the file still blocks a plain open of its full path, so both
    // ways share one lock key.
    EXPECT_FALSE(r.open(dest + "/n1/n2/file", ft::mode_read, &err));
    // Without create_dirs a missing folder is an error.
    EXPECT_FALSE(f.open_beneath(dest, "n9/file", ft::mode_write_new, &err));
}

// Receives that wait, each with a file open 34 folders deep: the folders on
// their ways hold no descriptors of their own beyond the process's bound of
// held folders, and each file still goes where its name says.
TEST(FileAccess, WaitingReceivesHoldFewFolders) {
    temp_dir dir;
    // If every folder on every way stayed open, 64 receives 35 folders deep (r<n> plus d0 to d33)
    // would need 2240 descriptors. The check allows at most 236 more than before.
    constexpr int receives = 64, depth = 34;
    // The descriptor the iterator itself opens is counted in both calls, so it cancels out in the
    // difference.
    const auto open_now = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
    const auto before = open_now();
    std::vector<std::unique_ptr<ft::folder_cache>> caches;
    std::vector<std::unique_ptr<ft::file>> files;
    for (int r = 0; r < receives; ++r) {
        std::string name = "r" + std::to_string(r);
        for (int level = 0; level < depth; ++level) name += "/d" + std::to_string(level);
        caches.push_back(std::make_unique<ft::folder_cache>());
        files.push_back(std::make_unique<ft::file>());
        std::string err;
        // Each receive keeps its own folder_cache, passed last, and the rename below uses it
        // again.
        ASSERT_TRUE(files.back()->open_beneath(dir.path(), name + "/f", ft::mode_write_new, &err, nullptr, true, nullptr,
                                               caches.back().get()))
            << err;
        ASSERT_TRUE(ft::write_netbuf(*files.back(), netbuf("half of " + std::to_string(r))));
    }
    // The figure for a whole host: 300, with its sockets and logs.
    EXPECT_LE(open_now() - before, 300 - 64);
    // Each goes on, its folders reached again.
    for (int r = 0; r < receives; ++r) {
        std::string name = "r" + std::to_string(r);
        for (int level = 0; level < depth; ++level) name += "/d" + std::to_string(level);
        std::string err;
        // The rename reaches its 34-deep folder through that receive's cache, after 63 other
        // receives have opened their own ways.
        ASSERT_TRUE(ft::rename_beneath(dir.path(), name + "/f", name + "/g", &err, caches[r].get())) << err;
        files[r]->close();
        EXPECT_EQ(pelk::read_file(dir / (name + "/g")), "half of " + std::to_string(r));
    }
}

// Random names below two destinations, made, written, renamed and removed
// through one cache each while other folders take the few places of a
// lowered bound, against a plain model of paths: every file holds the
// bytes last written under its name, and nothing else is there.
TEST(FileAccess, CachedWaysLandAsTheModelSays) {
    for (const bool by_steps : {false, true})
    for (const unsigned seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + (by_steps ? ", a folder at a time" : ""));
        // A bound of 3 held folders, far below the number of distinct folders used, forces folders
        // out of the held set and back in.
        ft::held_folder::set_bound_for_tests(3);
        // The outer loop runs four passes: whole-way walks and one folder at a time, each with
        // seeds 1 and 2, so a failing pass repeats exactly.
        ft::held_folder::walk_steps_for_tests(by_steps);
        temp_dir dir;
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        struct destination {
            std::string path;
            ft::folder_cache cache;
            std::map<std::string, std::string> model;  // file -> bytes; folders as "<dir>"
        };
        destination dests[2];
        for (int d = 0; d < 2; ++d) {
            dests[d].path = dir / ("dest" + std::to_string(d));
            fs::create_directory(dests[d].path);
        }
        // The first is a folder the transfer made: known by what it is.
        struct stat st {};
        ASSERT_EQ(::lstat(dests[0].path.c_str(), &st), 0);
        // dests[0] is registered through expect with its lstat identity, as a folder the transfer
        // made, and dests[1] is not. Steps land on both kinds.
        dests[0].cache.expect(dests[0].path, ft::id_of(st));
        const auto add_folders = [](destination& d, const std::string& name) {
            // open_beneath with create_dirs and make_dir_beneath make every ancestor, so each is
            // marked as a folder in the model.
            for (fs::path up = fs::path(name).parent_path(); !up.empty(); up = up.parent_path()) d.model[up] = "<dir>";
        };
        for (int step = 0; step < 1000; ++step) {
            destination& d = dests[pick(2)];
            // Names that share their first folders often, up to 12 deep.
            std::string folder;
            // pick(13) gives 0 to 12 levels, each a, b or c, which with f0 to f3 makes names like
            // "b/a/f2" that collide often.
            for (int level = pick(13); level > 0; --level) folder += "abc"[pick(3)] + std::string("/");
            const std::string name = folder + "f" + std::to_string(pick(4));
            std::string err;
            // Choices 0 and 1 write a file, so writes come twice as often. 2 makes a folder, 3
            // renames, and 4 checks existence, then unlinks.
            switch (pick(5)) {
            case 0:
            case 1: {
                // A file cannot be written over a folder of the same name, so that step is
                // skipped.
                if (d.model.count(name) && d.model[name] == "<dir>") break;
                const std::string bytes = "step " + std::to_string(step);
                ft::file f;
                ASSERT_TRUE(f.open_beneath(d.path, name, ft::mode_write_new, &err, nullptr, true, nullptr, &d.cache)) << name << ": " << err;
                ASSERT_TRUE(ft::write_netbuf(f, netbuf(bytes)));
                d.model[name] = bytes;
                add_folders(d, name);
                break;
            }
            case 2: {
                // A folder is made only where nothing has the name yet.
                if (d.model.count(name)) break;
                ASSERT_TRUE(ft::make_dir_beneath(d.path, name, nullptr, &err, &d.cache)) << name << ": " << err;
                d.model[name] = "<dir>";
                add_folders(d, name);
                break;
            }
            case 3: {
                const std::string to = folder + "g" + std::to_string(pick(2));
                if (d.model.count(name) && d.model[name] == "<dir>") break;
                const bool file = d.model.count(name) && d.model[name] != "<dir>";
                const bool free = !d.model.count(to) || d.model[to] != "<dir>";
                // A rename succeeds only when the source is a file and the target is absent or a
                // file, which it replaces. For example, f1 over an existing g0 leaves f1's bytes
                // under g0 and f1 gone.
                EXPECT_EQ(ft::rename_beneath(d.path, name, to, &err, &d.cache), file && free) << name << ": " << err;
                if (file && free) {
                    d.model[to] = d.model[name];
                    d.model.erase(name);
                }
                break;
            }
            default: {
                const bool file = d.model.count(name) && d.model[name] != "<dir>";
                // exists_beneath is true for files and folders alike. unlink_beneath removes only
                // files, so a folder's name expects false and stays.
                EXPECT_EQ(ft::exists_beneath(d.path, name, &d.cache), d.model.count(name) != 0) << name;
                EXPECT_EQ(ft::unlink_beneath(d.path, name, &err, &d.cache), file) << name << ": " << err;
                if (file) d.model.erase(name);
                break;
            }
            }
            if (HasFatalFailure()) break;
        }
        for (destination& d : dests) {
            std::map<std::string, std::string> found;
            // Everything on disk, relative to the destination, must match the model exactly, with
            // nothing missing and nothing extra. That includes folders that were left empty by
            // unlinks.
            for (auto it = fs::recursive_directory_iterator(d.path); it != fs::recursive_directory_iterator(); ++it)
                found[it->path().lexically_relative(d.path)] = it->is_directory() ? "<dir>" : pelk::read_file(it->path());
            EXPECT_EQ(found, d.model) << d.path;
        }
        // Resets both held_folder test settings before the next pass or test.
        ft::held_folder::walk_steps_for_tests(false);
        ft::held_folder::set_bound_for_tests(0);
        // Once one pass has failed, the remaining seeds are skipped.
        if (HasFailure()) break;
    }
}

TEST(FilePaths, Parts) {
    struct {
        std::string path, dir, name;
    } cases[] = {{"file", ".", "file"}, {"/file", "/", "file"}, {"/a/b", "/a", "b"}, {"a/b/", "a/b", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(ft::dir_part(c.path), c.dir) << c.path;
        EXPECT_EQ(ft::name_part(c.path), c.name) << c.path;
    }
}

TEST(FilePaths, ProcessPath) {
    struct {
        std::string in, out;
        bool changed;
    } cases[] = {{"C:/Users/x", "/Users/x", true}, {"C:", "/", true},     {"/a//b///c/", "/a/b/c", true},
                 {"/a/b", "/a/b", false},          {"/", "/", false},     {"/a/../b", "/a/../b", false}};
    for (const auto& c : cases) {
        std::string p = c.in;
        EXPECT_EQ(ft::process_path(p), c.changed) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST(FilePaths, PlainAbsolute) {
    struct {
        std::string in;
        bool ok;
        std::string after;
    } cases[] = {{"a/b", false, "a/b"}, {"/a/../b", false, "/a/../b"}, {"/a//b", false, "/a//b"},
                 {"/a/b/", true, "/a/b"}, {"/a/./b", false, "/a/./b"}, {"", false, ""}, {"/x", true, "/x"}};
    for (const auto& c : cases) {
        std::string p = c.in;
        EXPECT_EQ(ft::is_plain_absolute_path(p), c.ok) << c.in;
        EXPECT_EQ(p, c.after) << c.in;
    }
}

TEST(FilePaths, EscapedNamesAreFound) {
    temp_dir dir;
    // Each name holds a glob special character. Escaped, the pattern must match exactly that file.
    for (const std::string n : {"a[1].txt", "what?", "st*r", "back\\slash"}) {
        const std::string p = dir / n;
        pelk::write_file(p, "x");
        std::vector<std::string> found;
        pelk::glob_files(ft::glob_escape(p), found);
        EXPECT_EQ(found, std::vector<std::string>{p}) << n;
    }
    // A decoy that the unescaped pattern would also match.
    pelk::write_file(dir / "a1.txt", "decoy");
    std::vector<std::string> found;
    pelk::glob_files(ft::glob_escape(dir / "a[1].txt"), found);
    EXPECT_EQ(found, std::vector<std::string>{dir / "a[1].txt"});
    // Worked: each of \, [, ], ? and * gets a backslash in front, so a\[b]?* becomes a\\\[b\]\?\*.
    EXPECT_EQ(ft::glob_escape("a\\[b]?*"), "a\\\\\\[b\\]\\?\\*");
}

} // namespace

namespace {

// Turns each encoded entry into "kind size path", so whole lists compare as strings.
std::vector<std::string> decoded(const ft::send_list& list) {
    std::vector<std::string> out;
    for (const auto& s : list.entries) {
        const auto e = ft::decode_send_entry(s);
        out.push_back(std::to_string(e.kind) + " " + std::to_string(e.size) + " " + e.path);
    }
    return out;
}

TEST(SendList, FolderDepthFirstWithMarker) {
    temp_dir dir;
    const std::string top = dir / "top";
    fs::create_directories(top + "/sub");
    pelk::write_file(top + "/a.txt", "12345");
    pelk::write_file(top + "/sub/b", "xy");
    pelk::write_file(top + "/.hidden", "no");
    pelk::write_file(top + "/file.sync.dat", "s");
    const std::string outside = dir / "outside";
    fs::create_directory(outside);
    pelk::write_file(outside + "/secret", "zzz");
    fs::create_directory_symlink(outside, top + "/linked");

    // The first entry, kind -1 with size 0, names the folder that holds the added path, expanded.
    const std::string base = pelk::expand_filename(dir.path());
    ft::send_list list;
    list.sync = true;
    ft::add_send_path(list, top);
    // Each folder comes before its contents, and entries within a folder follow name order. With
    // sync set, neither .hidden nor file.sync.dat appears.
    EXPECT_EQ(decoded(list), (std::vector<std::string>{
                                 "-1 0 " + base,
                                 "1 100 " + top,
                                 "0 5 " + top + "/a.txt",
                                 "1 100 " + top + "/linked",  // not descended into
                                 "1 100 " + top + "/sub",
                                 "0 2 " + top + "/sub/b",
                             }));
    // 307 in all: three folders at 100 each, plus files of 5 and 2 bytes.
    EXPECT_EQ(list.total, 100u + 5 + 100 + 100 + 2);

    // Outside sync mode the sync file is sent; a second path of the same
    // base adds no marker; a missing path adds nothing.
    ft::send_list plain;
    // The marker is the expanded top, the folder holding both files. The missing path adds no
    // entry.
    ft::add_send_path(plain, top + "/file.sync.dat");
    ft::add_send_path(plain, top + "/a.txt");
    ft::add_send_path(plain, top + "/missing");
    EXPECT_EQ(decoded(plain), (std::vector<std::string>{"-1 0 " + pelk::expand_filename(top),
                                                        "0 1 " + top + "/file.sync.dat", "0 5 " + top + "/a.txt"}));
}

} // namespace
