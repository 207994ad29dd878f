// The local log writer, process-wide: this program owns it.

#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/log_sink.h"
#include "pelk/logger.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace {

// Splits at each '\n' and drops the newline. A last piece without a newline is kept, and a
// trailing newline adds no empty entry: "a\nb\n" and "a\nb" both give {"a","b"}, and "" gives {}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class log_file : public ::testing::Test {
protected:
    // Each test starts with stderr echo off and a size cap of 0, and the main log points at
    // test.log in this test's own temp dir.
    void SetUp() override {
        pelk::log_set_stderr_echo(false);
        pelk::log_set_max_size(0);
        pelk::log_set_path(path());
    }
    // Flushes first, so lines still queued are written while the path still names this test's
    // file. Then it clears both paths and the users' cap, so the next test starts without them.
    void TearDown() override {
        pelk::log_flush();
        pelk::log_set_path("");
        pelk::log_set_users_path("");
        pelk::log_set_users_max_size(0);
    }
    std::string path() const { return (dir / "test.log").string(); }
    std::string users_path() const { return (dir / "users.log").string(); }
    // Lines are queued until a flush, so the file is read only after one.
    std::string content() {
        pelk::log_flush();
        return pelk::read_file(path());
    }
    test_support::temp_dir dir;
};

TEST_F(log_file, lines_are_stamped_and_escaped) {
    pelk::logger("ipc").log_str("sent %1%", "a\tb`c");
    const auto lines = lines_of(content());
    ASSERT_EQ(lines.size(), 1u);
    // 40 = 20 bytes of stamp in the "dddd-dd-ddTdd:dd:ddZ" shape checked below, plus the 20 bytes
    // of " ipc: sent a`09b`60c".
    ASSERT_EQ(lines[0].size(), 20u + 20u);
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') EXPECT_TRUE(isdigit(static_cast<unsigned char>(lines[0][i]))) << lines[0];
        else EXPECT_EQ(lines[0][i], shape[i]) << lines[0];
    }
    // The tab (byte 0x09) and the backtick (0x60) are each written as a backtick and two hex
    // digits. The backtick is escaped too, so an escape in the file cannot be confused with text.
    EXPECT_EQ(lines[0].substr(20), " ipc: sent a`09b`60c");
}

TEST_F(log_file, repeated_lines_collapse_into_one_count) {
    const pelk::logger lg("x");
    lg.log("first");
    for (int i = 0; i < 3; ++i) lg.log("the same long line");
    lg.log("last");
    lg.log("the same long line");
    lg.log("short");  // too short to collapse: the repeat line would be longer
    lg.log("short");
    const auto lines = lines_of(content());
    // Seven lines: first, the long line once, one repeat line counting its 2 further copies, last,
    // the long line again, and short twice. The long line comes back after "last", so it starts
    // over. " x: short" is 9 bytes, shorter than the 16 bytes of a repeat line, so it is written
    // out each time.
    ASSERT_EQ(lines.size(), 7u) << content();
    EXPECT_EQ(lines[1].substr(20), " x: the same long line");
    EXPECT_EQ(lines[2].substr(20), " -          2 - ");
    EXPECT_EQ(lines[3].substr(20), " x: last");
    EXPECT_EQ(lines[4].substr(20), " x: the same long line");
    EXPECT_EQ(lines[5].substr(20), " x: short");
    EXPECT_EQ(lines[6].substr(20), " x: short");
}

// The repeat count carries across flushes. Five writes of one line, each followed by a flush, give
// the line once plus a single repeat line counting 4, not one repeat line per batch.
TEST_F(log_file, repeats_across_batches_keep_one_repeat_line) {
    const pelk::logger lg("x");
    for (int i = 0; i < 5; ++i) {
        lg.log("again and again and again");
        pelk::log_flush();
    }
    const auto lines = lines_of(content());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(20), " -          4 - ");
}

// The file already holds 600000 bytes, over the 524288 cap. One more line makes the writer keep
// only the last 262144 bytes, half the cap.
TEST_F(log_file, size_cap_keeps_the_last_half) {
    std::string big;
    for (int i = 0; big.size() < 600000; ++i) big += "line " + std::to_string(i) + "\n";
    big.resize(600000);
    pelk::write_file(path(), big);
    pelk::log_set_max_size(524288);
    pelk::logger("").log("tail line");
    const std::string text = content();
    EXPECT_EQ(text.size(), 262144u);
    EXPECT_TRUE(text.ends_with(" tail line\n"));
    // The new line is 31 bytes: 20 of stamp plus " tail line\n". A bare logger adds no name or
    // colon. The kept half must be exactly the tail of old content plus this line, compared byte
    // for byte with no rounding to a line start.
    const std::string written = big + text.substr(text.size() - 31);
    EXPECT_EQ(text, written.substr(written.size() - 262144));
}

// Two threads each write their first line at the same moment. Each line must appear whole, and the
// file must hold exactly two lines, none lost or doubled.
TEST_F(log_file, first_lines_from_two_threads) {
    std::thread a([] { pelk::logger("a").log("from a"); });
    std::thread b([] { pelk::logger("b").log("from b"); });
    a.join();
    b.join();
    const std::string text = content();
    EXPECT_NE(text.find("a: from a\n"), std::string::npos);
    EXPECT_NE(text.find("b: from b\n"), std::string::npos);
    EXPECT_EQ(lines_of(text).size(), 2u);
}

TEST_F(log_file, a_host_log_function_means_no_local_file) {
    // A fresh process: the writer must never have existed.
    const pid_t child = fork();
    // In the child, _exit skips destructors and gtest's own exit handling, and the status carries
    // the result. The child exits 0 only if the filter got the line without stamp or newline, the
    // flush hook ran once, and no file exists at path().
    if (child == 0) {
        // Statics, because the captureless lambdas below cannot capture locals but can reach
        // these.
        static std::string host_lines;
        static int flushes = 0;
        pelk::set_log_filter([](const char* line, size_t length, int, void*) {
            host_lines.append(line, length);
            return 0;
        });
        pelk::log_detail::set_log_flush_hook([] { ++flushes; });
        pelk::logger("h").log("to the host");
        pelk::log_flush();
        _exit(host_lines == "h: to the host" && flushes == 1 && !pelk::file_exists(path()) ? 0 : 1);
    }
    int status = 0;
    // The parent waits for the child and requires a normal exit with status 0.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The daemon logs as root at a fixed path in a shared folder, where another
// user may plant a link or a file of their own first: each plant is left as
// it was, and the file it points to as well.
TEST_F(log_file, a_planted_link_or_foreign_file_is_left_untouched) {
    // The target that the two link plants point at. Its text must survive every row.
    const std::string victim = (dir / "victim").string();
    struct row {
        const char* name;
        bool (*plant)(const std::string& at, const std::string& victim);
    } rows[] = {
        {"symbolic link", [](const std::string& at, const std::string& v) { return ::symlink(v.c_str(), at.c_str()) == 0; }},
        {"hard link", [](const std::string& at, const std::string& v) { return ::link(v.c_str(), at.c_str()) == 0; }},
        {"file of another user",
         [](const std::string& at, const std::string&) {
             pelk::write_file(at, "their own\n");
             // Changing a file's owner works only as root, so without root this plant reports
             // failure and its row is skipped.
             return ::geteuid() == 0 && ::chown(at.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const row& r : rows) {
        pelk::write_file(victim, "not for the log\n");
        // A plant that could not be made is allowed only for a non-root run. Anything it left
        // behind is removed before the next row.
        if (!r.plant(path(), victim)) {
            EXPECT_NE(::geteuid(), 0u) << "could not plant a " << r.name;  // only root can give a file away
            ::unlink(path().c_str());
            continue;
        }
        struct stat before;
        // lstat, not stat, so a symbolic link is compared as the link itself, not its target.
        ASSERT_EQ(::lstat(path().c_str(), &before), 0);
        pelk::logger("daemon").log("a line that must go nowhere");
        pelk::log_flush();
        struct stat after;
        ASSERT_EQ(::lstat(path().c_str(), &after), 0) << r.name;
        // Same inode, mode, owner and size: the plant was not replaced, written into or
        // re-permissioned by the writer.
        EXPECT_EQ(after.st_ino, before.st_ino) << r.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << r.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << r.name;
        EXPECT_EQ(after.st_size, before.st_size) << r.name;
        EXPECT_EQ(pelk::read_file(victim), "not for the log\n") << r.name;
        // Only the foreign-file row gets here. Under lstat a symbolic link is not regular, and a
        // hard link to the victim has two links.
        if (S_ISREG(after.st_mode) && after.st_nlink == 1) {
            EXPECT_EQ(pelk::read_file(path()), "their own\n");
        }
        ::unlink(path().c_str());
    }
    // With the plant gone the writer makes its own file again.
    pelk::logger("daemon").log("back");
    // Once the plant is unlinked, the next line creates the file anew.
    EXPECT_TRUE(content().ends_with(" daemon: back\n"));
}

// For each row, written_size must equal the bytes the file grows by. The rows cover a session
// prefix, control bytes, escapes and newline, a bare logger and empty text.
TEST_F(log_file, a_lines_cost_is_what_the_file_takes) {
    const std::string session = "s1(3)";
    const pelk::logger prefixed(" client", &session);
    const pelk::logger plain("ipc");
    const pelk::logger bare("");
    struct row {
        const pelk::logger& lg;
        std::string text;
    } rows[] = {
        {plain, "plain text"},
        {plain, std::string(60, '\x01') + "17"},
        {prefixed, "got: a`b\tc\n"},
        {bare, "no name at all"},
        {plain, ""},
    };
    // Measuring starts after a first line exists, so each row's growth is that row's line alone.
    // No two neighbouring rows are the same line, so no repeat collapse changes a size.
    plain.log("start");
    size_t before = content().size();
    for (const row& r : rows) {
        r.lg.write(0, r.text);
        const size_t after = content().size();
        EXPECT_EQ(after - before, r.lg.written_size(r.text)) << r.text;
        // The logger's own count must match log_written_size applied to the formatted line from
        // line().
        EXPECT_EQ(r.lg.written_size(r.text), pelk::log_written_size(r.lg.line(r.text))) << r.text;
        before = after;
    }
}

TEST_F(log_file, users_lines_keep_to_a_file_and_cap_of_their_own) {
    const pelk::logger lg("x");
    const auto users = [](const std::string& line) { pelk::log_output_to(pelk::log_file::users, line.data(), line.size()); };
    // Without a path of their own they go to the main log.
    users("early");
    EXPECT_TRUE(content().ends_with(" early\n"));
    pelk::log_set_users_path(users_path());
    pelk::log_set_users_max_size(20000);
    pelk::log_set_max_size(20000);
    lg.log("the service's own line");
    // Far more than both caps of users' lines, a few in each batch.
    for (int i = 0; i < 1000; ++i) {
        users("a user's line number " + std::to_string(i));
        if (i % 7 == 0) pelk::log_flush();
    }
    lg.log("the service's next line");
    const std::string own = content();
    const std::string theirs = pelk::read_file(users_path());
    EXPECT_NE(own.find(" x: the service's own line\n"), std::string::npos);
    EXPECT_TRUE(own.ends_with(" x: the service's next line\n"));
    // Once their path is set, no users' line reaches the main log and no service line reaches
    // theirs. Each file is held to its own 20000-byte cap.
    EXPECT_EQ(own.find("a user's line"), std::string::npos);
    EXPECT_TRUE(theirs.ends_with(" a user's line number 999\n"));
    EXPECT_LE(theirs.size(), 20000u);
    EXPECT_EQ(theirs.find("the service's"), std::string::npos);
}

// A redirect takes only its own thread's lines, and the innermost live redirect wins. When a
// redirect goes out of scope, the one outside it takes over again.
TEST_F(log_file, a_redirect_takes_its_threads_lines_only) {
    struct taken {
        std::vector<std::string> lines;
        static void take(void* self, std::string_view line) {
            static_cast<taken*>(self)->lines.emplace_back(line);
            // Its own lines go on.
            pelk::logger("inner").log_str("took %1%", line);
        }
    } outer, inner;
    const pelk::logger lg("x");
    {
        const pelk::log_redirect r1(&taken::take, &outer);
        lg.log("one");
        {
            const pelk::log_redirect r2(&taken::take, &inner);
            lg.log("two");
        }
        // This thread has no redirect of its own, so its line goes straight to the file.
        std::thread([&] { lg.log("other thread"); }).join();
        lg.log("three");
    }
    lg.log("four");
    EXPECT_EQ(outer.lines, (std::vector<std::string>{"x: one", "x: three"}));
    EXPECT_EQ(inner.lines, (std::vector<std::string>{"x: two"}));
    std::vector<std::string> written;
    // substr(21) drops the 20-byte stamp and the space after it.
    for (const auto& l : lines_of(content())) written.push_back(l.substr(21));
    EXPECT_EQ(written, (std::vector<std::string>{"inner: took x: one", "inner: took x: two", "x: other thread",
                                                 "inner: took x: three", "x: four"}));
}

TEST(log_rotation, numbered_files_move_up) {
    test_support::temp_dir dir;
    const std::string p = (dir / "r.log").string();
    auto write = [](const std::string& f, const std::string& t) { pelk::write_file(f, t); };
    write(p, "current");
    write(p + ".0", "zero");
    write(p + ".1", "one");
    write(p + ".2", "two");
    write(p + ".3", "three");
    // With 2: r.log moves to .0 and the old .0 to .1. The old .1 is replaced, .2 and .3 are
    // removed, and no r.log is left.
    pelk::log_detail::rotate_files(p, 2);
    EXPECT_EQ(pelk::read_file(p + ".0"), "current");
    EXPECT_EQ(pelk::read_file(p + ".1"), "zero");
    EXPECT_FALSE(pelk::file_exists(p));
    EXPECT_FALSE(pelk::file_exists(p + ".2"));
    EXPECT_FALSE(pelk::file_exists(p + ".3"));
}

} // namespace

TEST_F(log_file, the_users_file_is_cut_at_a_line_start) {
    pelk::log_set_users_path(users_path());
    pelk::log_set_users_max_size(20000);
    // Lines of many lengths, so that the half kept begins anywhere in one.
    for (int i = 0; i < 1000; ++i) {
        // The x run is i*7%131 long, from 0 to 130 bytes (i=20 gives 140%131 = 9), so line lengths
        // vary and the cut point lands anywhere within a line.
        const std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 7 % 131), 'x');
        pelk::log_output_to(pelk::log_file::users, line.data(), line.size());
        if (i % 5 == 0) pelk::log_flush();
    }
    pelk::log_flush();
    const std::string text = pelk::read_file(users_path());
    ASSERT_LE(text.size(), 20000u);
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 10u);
    // Whole lines only, the last ones written, in order.
    const int first = 1000 - static_cast<int>(lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        const int i = first + static_cast<int>(k);
        ASSERT_EQ(lines[k].substr(20), " line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 7 % 131), 'x'))
            << "line " << k;
    }
}

TEST_F(log_file, only_the_owner_reads_the_users_file) {
    // With umask 0, the modes seen are exactly the ones the writer asks for. The old umask is put
    // back at the end.
    const mode_t umask_before = ::umask(0);
    const auto mode_of = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const auto users = [](const std::string& line) { pelk::log_output_to(pelk::log_file::users, line.data(), line.size()); };
    pelk::log_set_users_path(users_path());
    users("a user's line");
    pelk::logger("x").log("the service's line");
    pelk::log_flush();
    EXPECT_EQ(mode_of(users_path()), 0600u);
    // The service's own file keeps the mode it always had.
    EXPECT_EQ(mode_of(path()), 0666u);
    // One made before, open to others, is closed to them at the next line.
    const std::string older = (dir / "older_users.log").string();
    pelk::write_file(older, "an earlier line\n");
    ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
    pelk::log_set_users_path(older);
    users("the next line");
    pelk::log_flush();
    // An existing users' file open to others is narrowed to 0600 on the next line. Its earlier
    // text is kept and the new line is appended after it.
    EXPECT_EQ(mode_of(older), 0600u);
    EXPECT_TRUE(pelk::read_file(older).starts_with("an earlier line\n"));
    ::umask(umask_before);
}
