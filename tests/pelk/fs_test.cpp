/*
 * Exercises the pelk filesystem helpers, the pelk::file class, the netbuf whole-file helpers and
 * replacement_file against a fresh temporary directory per test. The fs_test fixture owns a
 * temp_dir, and path() turns a bare name into a full path inside it. Failures are checked by
 * comparing the exact text that error_text yields for a throwing call. This pins the message
 * formats: ":Error in '<function>'" for query helpers, and "<errno> (<strerror>) function=<call>
 * file=<path>" for file opens. Several cases also check that nothing stray is left in the
 * directory or changed at a link's target.
 */
#include "tests/support/error_text.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/path_access.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::error_text;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare directly with literals such as 0640.
mode_t mode_of(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Every TEST_F gets its own temp_dir, so names such as "missing" or "x" never collide across
// tests.
class fs_test : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir / name).string(); }
    test_support::temp_dir dir;
};

TEST_F(fs_test, queries) {
    // Unlike file_exists, the type queries throw on a missing path instead of returning false.
    EXPECT_EQ(error_text([&] { pelk::is_directory(path("missing")); }), ":Error in 'is_directory'");
    EXPECT_EQ(error_text([&] { pelk::is_file(path("missing")); }), ":Error in 'is_file'");
    EXPECT_FALSE(pelk::file_exists(path("missing")));
    pelk::write_file(path("f"), "x");
    EXPECT_TRUE(pelk::is_file(path("f")));
    EXPECT_FALSE(pelk::is_directory(path("f")));
    EXPECT_TRUE(pelk::is_directory(dir.path().string()));
}

TEST_F(fs_test, create_move_copy_delete) {
    pelk::create_directory(path("d"));
    pelk::create_directory(path("d"));  // existing: fine
    pelk::write_file(path("plain"), "keep");
    // The existing plain file is neither replaced nor emptied, as the read on the next line
    // confirms.
    pelk::create_directory(path("plain"));  // EEXIST on a file counts as success
    EXPECT_EQ(pelk::read_file(path("plain")), "keep");

    pelk::write_file(path("a"), "A");
    pelk::write_file(path("b"), "B");
    // move_file will not overwrite an existing target; both files keep their content after the
    // refusal.
    EXPECT_EQ(error_text([&] { pelk::move_file(path("a"), path("b")); }), ":Error in 'move_file'");
    EXPECT_EQ(pelk::read_file(path("a")), "A");
    EXPECT_EQ(pelk::read_file(path("b")), "B");
    pelk::move_file(path("a"), path("c"));
    EXPECT_FALSE(pelk::file_exists(path("a")));

    // Copying a file onto itself fails and leaves its content intact.
    EXPECT_EQ(error_text([&] { pelk::copy_file(path("c"), path("c")); }), ":Error in 'copy_file'");
    EXPECT_EQ(pelk::read_file(path("c")), "A");
    // A sizable source with a non-default mode checks that copy_file carries both the bytes and
    // the 0640 permission bits to the new file.
    const std::string big(1'200'000, 'z');
    pelk::write_file(path("big"), big);
    chmod(path("big").c_str(), 0640);
    pelk::copy_file(path("big"), path("copy"));
    EXPECT_EQ(pelk::read_file(path("copy")), big);
    EXPECT_EQ(mode_of(path("copy")), 0640u);
    pelk::copy_file(path("c"), path("copy"));  // shorter source truncates the target
    EXPECT_EQ(pelk::read_file(path("copy")), "A");

    // errno is cleared first, so the "2, No such file or directory" in the message can only come
    // from the failing unlink; the path appears in square brackets.
    EXPECT_EQ(error_text([&] { errno = 0; pelk::delete_file(path("missing")); }),
              ":Error from 'unlink' (called in 'delete_file'): [" + path("missing") +
                  "] 2, No such file or directory");
}

TEST_F(fs_test, executable_bits) {
    // Each class that can read gains execute, and other bits stay: 0644 gives 0755, 0600 gives
    // 0700, and 04640 gives 04750 with setuid kept and no x for "other".
    for (auto [before, after] : {std::pair{0644u, 0755u}, {0600u, 0700u}, {04640u, 04750u}}) {
        pelk::write_file(path("x"), "");
        chmod(path("x").c_str(), before);
        pelk::set_executable(path("x"));
        EXPECT_EQ(mode_of(path("x")), after) << std::oct << before;
    }
    // The error comes from get_file_mode, so set_executable reads the current mode before changing
    // it.
    EXPECT_EQ(error_text([&] { pelk::set_executable(path("missing")); }), ":Error in 'get_file_mode'");
}

TEST_F(fs_test, trees) {
    std::vector<std::string> created;
    const std::string root = dir.path().string();
    // The first root.size() characters are treated as an existing base; only the three levels
    // below it are created and reported, outermost first.
    pelk::create_directory_tree(root + "/a/b/c", root.size(), &created);
    EXPECT_EQ(created, (std::vector<std::string>{root + "/a", root + "/a/b", root + "/a/b/c"}));
    pelk::write_file(root + "/a/b/c/f", "1");
    symlink(root.c_str(), (root + "/a/link").c_str());  // must not be followed
    pelk::delete_recursive(root + "/a");
    EXPECT_FALSE(pelk::file_exists(root + "/a"));
    EXPECT_TRUE(pelk::is_directory(root));

    pelk::write_file(path("blocker"), "");
    // A regular file in the middle of the path makes tree creation throw; a null list pointer is
    // accepted.
    EXPECT_THROW(pelk::create_directory_tree(path("blocker") + "/x", root.size(), nullptr), pelk::exception);
}

TEST_F(fs_test, listing_and_glob) {
    pelk::write_file(path("one.txt"), "");
    pelk::write_file(path("two.txt"), "");
    pelk::write_file(path("three.dat"), "");
    DIR* handle = pelk::open_dir(dir.path().string());
    std::vector<std::string> names;
    // read_dir_next signals the end with an empty name and clears the handle it is given, as the
    // null check below shows; three names means "." and ".." are not returned.
    for (std::string n; !(n = pelk::read_dir_next(handle)).empty();) names.push_back(n);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(names.size(), 3u);
    // A missing folder yields a null handle rather than an exception.
    EXPECT_EQ(pelk::open_dir(path("missing")), nullptr);
    std::vector<std::string> matches;
    // Matches come back as full paths in sorted order. The pattern with no match below leaves the
    // earlier two results in place.
    pelk::glob_files(path("*.txt"), matches);
    EXPECT_EQ(matches, (std::vector<std::string>{path("one.txt"), path("two.txt")}));
    pelk::glob_files(path("*.none"), matches);
    EXPECT_EQ(matches.size(), 2u);
}

TEST_F(fs_test, expansion) {
    // The temp dir is resolved first because its path may pass through links. A missing tail is
    // appended unresolved, "/./" collapses to the folder itself, and a path under a nonexistent
    // root comes back as given.
    const std::string real = pelk::expand_filename(dir.path().string());
    EXPECT_EQ(pelk::expand_filename(dir.path().string() + "/missing/file"), real + "/missing/file");
    EXPECT_EQ(pelk::expand_filename(dir.path().string() + "/./"), real);
    EXPECT_EQ(pelk::expand_filename("/no_such_root_dir_x/y"), "/no_such_root_dir_x/y");
    EXPECT_EQ(pelk::get_file_name(pelk::get_exe_path()), "pelk_tests");
    EXPECT_FALSE(pelk::get_this_dll_path().empty());
}

TEST(path_helpers, names) {
    // Both slash and backslash count as separators when taking the last component.
    EXPECT_EQ(pelk::get_file_name("/a/b\\c"), "c");
    EXPECT_EQ(pelk::get_file_name("name"), "name");
    struct row {
        const char* path;
        const char* dir;
    } rows[] = {{"/a/b", "/a"}, {"/a", "/"}, {"a/b", "a"}, {"a", "."}, {"C:\\x", "C:\\"}, {"/a\\b", "/"}, {"a\\b/c", "a"}};
    // Rows fix edge cases: "/a" keeps the root "/", a bare name gives ".", and a drive path keeps
    // its trailing backslash.
    for (auto r : rows) EXPECT_EQ(pelk::get_dir_name(r.path), r.dir) << r.path;
    // Each single quote becomes '\'' inside an outer pair of single quotes, the usual POSIX shell
    // form.
    EXPECT_EQ(pelk::shell_quote("it's"), "'it'\\''s'");
}

TEST(path_helpers, validity) {
    // Rejected: empty names, a leading space, a trailing dot or space, bare reserved device names
    // in any case, ':' and '*', and control bytes.
    for (const char* bad : {"", " a", "a.", "a ", "nul", "com9", "a:b", "a*b", "a\x01", "LPT1"})
        EXPECT_FALSE(pelk::is_valid_file_name(bad)) << bad;
    // A reserved name with an extension, COM10, inner spaces, a leading dot and UTF-8 bytes are
    // all accepted.
    for (const char* good : {"con.txt", "COM10", "a b", ".hidden", "\xC3\xA9t\xC3\xA9"})
        EXPECT_TRUE(pelk::is_valid_file_name(good)) << good;
    // Doubled separators and backslashes pass, but a path of only separators or one with a colon
    // in a component does not.
    EXPECT_TRUE(pelk::is_valid_path("/usr//lib\\x"));
    EXPECT_FALSE(pelk::is_valid_path("//"));
    EXPECT_FALSE(pelk::is_valid_path("/usr/a:b"));
}

TEST_F(fs_test, file_lines_and_modes) {
    pelk::write_file(path("lines"), "a\r\nb");
    // The final true makes open failures throw. read_line strips the "\r\n" ending, and a last
    // line without an ending is still returned.
    pelk::file f(path("lines"), pelk::file::read, true);
    std::string line;
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "a");
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "b");
    EXPECT_FALSE(f.read_line(line));

    pelk::file created(path("new"), pelk::file::update_create, true);
    EXPECT_TRUE(created.is_open());
    EXPECT_TRUE(pelk::file_exists(path("new")));
    // Plain update mode does not create a missing file, and the error names fopen and the path.
    const std::string text = error_text([&] { pelk::file(path("absent"), pelk::file::update, true); });
    EXPECT_EQ(text, ":2 (No such file or directory) function=fopen file=" + path("absent"));
    // With false, a failed open leaves a closed file whose reads return false and whose writes are
    // ignored.
    pelk::file quiet(path("absent"), pelk::file::update, false);
    EXPECT_FALSE(quiet.is_open());
    std::string out;
    EXPECT_FALSE(quiet.read_chunk(out));
    quiet.write("x", 1);  // without the switch, nothing happens
    // A mode value outside the defined set is reported with function=invalid_mode.
    EXPECT_NE(error_text([&] { pelk::file(path("x"), 9, true); }).find(" function=invalid_mode file="), std::string::npos);

    // write_line adds "\n" after each line; close flushes before the file is read back.
    pelk::file appender(path("log"), pelk::file::append, true);
    appender.write_line("one");
    appender.write_line("two");
    appender.close();
    EXPECT_EQ(pelk::read_file(path("log")), "one\ntwo\n");
    EXPECT_EQ(error_text([&] { pelk::read_file(path("missing")); }),
              ":2 (No such file or directory) function=fopen file=" + path("missing"));
}

// update_own creates a missing file, and opens an existing regular file owned by the caller
// without truncating it. It refuses each object that another user could have placed at the name,
// with a distinct errno per kind.
TEST_F(fs_test, own_update_mode_refuses_what_another_user_could_have_planted) {
    // Missing: created; an own file: opened as it is, nothing truncated.
    {
        pelk::file created(path("own"), pelk::file::update_own, true);
        created.write_string("kept");
    }
    // Only the owner read and write bits are checked, so the result does not depend on the umask.
    EXPECT_EQ(mode_of(path("own")) & 0600, 0600u);
    EXPECT_TRUE(pelk::file(path("own"), pelk::file::update_own, true).is_open());
    EXPECT_EQ(pelk::read_file(path("own")), "kept");

    pelk::write_file(path("victim"), "theirs");
    struct row {
        const char* name;
        int error;
        // Returns false when the object could not be made, so that row is skipped.
        bool (*plant)(const std::string& at, const std::string& victim);
    } rows[] = {
        {"link", ELOOP, [](const std::string& at, const std::string& v) { return ::symlink(v.c_str(), at.c_str()) == 0; }},
        {"dangling link", ELOOP,
         [](const std::string& at, const std::string& v) { return ::symlink((v + ".none").c_str(), at.c_str()) == 0; }},
        {"hard link", EMLINK, [](const std::string& at, const std::string& v) { return ::link(v.c_str(), at.c_str()) == 0; }},
        {"fifo", EINVAL, [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; }},
        {"folder", EISDIR, [](const std::string& at, const std::string&) { return ::mkdir(at.c_str(), 0755) == 0; }},
        {"other owner", EPERM,
         [](const std::string& at, const std::string&) {
             pelk::write_file(at, "theirs");
             // Giving the file to uid 65534 only works as root, so the row plants only when
             // running as root.
             return ::geteuid() == 0 && ::chown(at.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const row& r : rows) {
        const std::string at = path(std::string("plant ") + r.name);
        if (!r.plant(at, path("victim"))) {
            // Only the "other owner" row can fail to plant, and only without root rights.
            EXPECT_NE(::geteuid(), 0u) << "could not plant " << r.name;  // only root can give a file away
            continue;
        }
        const std::string text = error_text([&] { pelk::file(at, pelk::file::update_own, true); });
        // The message must start with ":<errno> (" for that row's errno and end with the fopen
        // function and path.
        EXPECT_EQ(text.rfind(":" + std::to_string(r.error) + " (", 0), 0u) << r.name << ": " << text;
        EXPECT_TRUE(text.ends_with(") function=fopen file=" + at)) << r.name << ": " << text;
        EXPECT_FALSE(pelk::file(at, pelk::file::update_own, false).is_open()) << r.name;
    }
    // No refusal may have written through to the link target or created the dangling link's
    // destination.
    EXPECT_EQ(pelk::read_file(path("victim")), "theirs");
    EXPECT_FALSE(pelk::file_exists(path("victim.none")));
}

TEST_F(fs_test, host_hook_sees_accesses) {
    // Static because the hook is a captureless lambda converted to a plain function pointer and
    // cannot capture a local.
    static std::vector<std::pair<std::string, uint32_t>> seen;
    seen.clear();
    // The hook receives the path as pointer plus length and an access code; returning 0 lets the
    // access go ahead.
    pelk::detail::set_path_access_hook([](const char* p, size_t n, uint32_t a) {
        seen.emplace_back(std::string(p, n), a);
        return 0;
    });
    pelk::write_file(path("h"), "x");
    pelk::file(path("h"), pelk::file::update_create, true, pelk::file::option_announce_open);
    pelk::file_exists(path("h"));
    pelk::detail::set_path_access_hook(nullptr);
    // write_file, the announced open and file_exists each report once, in call order, with codes
    // 1, 4 and 2. The hook is removed before checking so later tests are not recorded.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{
                        {path("h"), 1}, {path("h"), 4}, {path("h"), 2}}));
}

} // namespace

#include "pelk/netbuf.h"

namespace {

// Round-trips a 70000-byte pattern through a two-chunk netbuf. read_file_to_netbuf replaces the
// buffer's earlier "old" content rather than appending, and a chunk size of 0 still reads all
// 70000 bytes.
TEST_F(fs_test, netbuf_whole_file_helpers) {
    std::string content;
    for (int i = 0; i < 70000; ++i) content += static_cast<char>('a' + i % 26);
    netbuf data;
    data.append_string(content.substr(0, 1000));
    data.append_string(content.substr(1000));
    pelk::write_file_from_netbuf(path("nb"), data);
    EXPECT_EQ(pelk::read_file(path("nb")), content);
    netbuf back;
    back.append_string("old");
    pelk::read_file_to_netbuf(path("nb"), back, 4096);
    EXPECT_EQ(back.to_string(), content);
    pelk::read_file_to_netbuf(path("nb"), back, 0);
    EXPECT_EQ(back.size(), 70000);
    pelk::file closed(path("absent"), pelk::file::read, false);
    // read_into on a file that failed to open reports false.
    EXPECT_FALSE(closed.read_into(back, 10));
}

} // namespace

#include <filesystem>
#include <set>

namespace {

// Lists entry names of one folder so tests can show that no temporary names are left behind.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// replacement_file gathers writes out of sight and puts them at the name only on commit. Dropping
// it uncommitted leaves the old file, and a failed commit leaves no stray entry.
TEST_F(fs_test, replacement_takes_the_place_whole_or_not_at_all) {
    // New: 0666 less the umask, as a created file gets.
    const mode_t mask = ::umask(022);
    {
        pelk::replacement_file f(path("list"));
        f.write("abc", 3);
        netbuf more;
        more.append_string("def");
        f.write_netbuf(more);
        // Until the commit, neither the name nor a half of the content shows.
        EXPECT_FALSE(pelk::file_exists(path("list")));
        // The folder has no entry at all before commit, so the pending content does not sit under
        // any visible name there.
        EXPECT_TRUE(entries(dir.path()).empty());
        f.commit();
    }
    EXPECT_EQ(pelk::read_file(path("list")), "abcdef");
    EXPECT_EQ(mode_of(path("list")), 0644u);

    // An existing file keeps its mode and its old content until the commit;
    // dropped uncommitted, it stays as it was.
    ASSERT_EQ(::chmod(path("list").c_str(), 0600), 0);
    {
        // While uncommitted, the old content stays readable, and destruction without commit keeps
        // it.
        pelk::replacement_file f(path("list"));
        f.write("new", 3);
        EXPECT_EQ(pelk::read_file(path("list")), "abcdef");
    }
    EXPECT_EQ(pelk::read_file(path("list")), "abcdef");
    {
        pelk::replacement_file f(path("list"));
        f.write("new", 3);
        f.commit();
    }
    EXPECT_EQ(pelk::read_file(path("list")), "new");
    // Replacing an existing file keeps its 0600 mode instead of applying the umask.
    EXPECT_EQ(mode_of(path("list")), 0600u);
    ::umask(mask);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"list"});

    // Links at the name are replaced; what they lead to is left alone.
    pelk::write_file(path("victim"), "theirs");
    ASSERT_EQ(::symlink(path("victim").c_str(), path("soft").c_str()), 0);
    ASSERT_EQ(::link(path("victim").c_str(), path("hard").c_str()), 0);
    // The name is replaced by a new regular file with one link, while the link's target keeps
    // "theirs".
    for (const char* name : {"soft", "hard"}) {
        pelk::replacement_file f(path(name));
        f.write("ours", 4);
        f.commit();
        struct stat st;
        ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << name;
        EXPECT_EQ(pelk::read_file(path(name)), "ours") << name;
    }
    EXPECT_EQ(pelk::read_file(path("victim")), "theirs");

    // A missing parent folder fails already in the constructor, at open.
    EXPECT_EQ(error_text([&] { pelk::replacement_file(path("missing/list")); }),
              ":2 (No such file or directory) function=open file=" + path("missing/list"));
    // A folder cannot be replaced by a file: nothing is left beside it.
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    EXPECT_NE(error_text([&] {
                  pelk::replacement_file f(path("folder"));
                  f.commit();
              }).find("function=rename"),
              std::string::npos);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"folder", "hard", "list", "soft", "victim"}));
}

} // namespace
