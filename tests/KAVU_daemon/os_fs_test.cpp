// The daemon's file layer on real files.

#include "KAVU_daemon/os_fs.h"
#include "pelk/clock.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using test_support::error_text;

// The file is truncated and written in binary mode, so the bytes on disk are exactly the text
// given.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(OsFs, ReadFileLimits) {
    test_support::temp_dir dir;
    write(dir / "empty", "");
    write(dir / "one", "x");
    // A limit of 0 still allows an empty file, but a single byte over it throws.
    EXPECT_EQ(daemon_impl::read_file(dir / "empty", 0).size(), 0);
    EXPECT_EQ(error_text([&] { daemon_impl::read_file(dir / "one", 0); }), ":Error in 'file_get'");
    EXPECT_NE(error_text([&] { daemon_impl::read_file(dir / "none", 10); }), "no exception");
    // exists answers false for a missing path, while is_file throws for it.
    EXPECT_FALSE(daemon_impl::exists(dir / "none"));
    EXPECT_NE(error_text([&] { daemon_impl::is_file(dir / "none"); }), "no exception");

    // Several chunks, no limit.
    const std::string big(200000, 'q');
    write(dir / "big", big);
    EXPECT_EQ(daemon_impl::read_file(dir / "big", std::numeric_limits<size_t>::max()).to_string(), big);
    // A file exactly at the limit is read whole; one byte less than its size throws.
    EXPECT_EQ(daemon_impl::read_file(dir / "big", big.size()).size(), static_cast<int32_t>(big.size()));
    EXPECT_NE(error_text([&] { daemon_impl::read_file(dir / "big", big.size() - 1); }), "no exception");
}

// Only regular files are read: the open neither waits on a FIFO nor opens a
// device, even through a link.
TEST(OsFs, ReadFileRefusesAllButRegularFiles) {
    test_support::temp_dir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to_fifo");
    fs::create_symlink("/dev/zero", dir / "to_device");
    fs::create_directory(dir / "folder");
    write(dir / "file", "bytes");
    fs::create_symlink(dir / "file", dir / "to_file");
    // The clock is read first, so that an open blocking on the FIFO would exceed the 10000 ms
    // bound below.
    const int64_t begin = pelk::tick_ms();
    for (const char* name : {"fifo", "to_fifo", "to_device", "folder"})
        EXPECT_NE(error_text([&] { daemon_impl::read_file(dir / name, 100); }), "no exception") << name;
    EXPECT_LT(pelk::tick_ms() - begin, 10000);
    // A link to a regular file is followed and its bytes are returned.
    EXPECT_EQ(daemon_impl::read_file(dir / "to_file", 100).to_string(), "bytes");
}

TEST(OsFs, CopyKeepsExecutableBitAndFolders) {
    test_support::temp_dir dir;
    write(dir / "tool", "#!/bin/sh\n");
    ::chmod((dir / "tool").c_str(), 0700);
    write(dir / "plain", "text");
    ::chmod((dir / "plain").c_str(), 0644);
    // A copy of the 0700 file comes out executable, and a copy of the 0644 file does not.
    daemon_impl::copy_file(dir / "tool", dir / "tool2");
    daemon_impl::copy_file(dir / "plain", dir / "plain2");
    EXPECT_TRUE(daemon_impl::is_executable(dir / "tool2"));
    EXPECT_FALSE(daemon_impl::is_executable(dir / "plain2"));
    EXPECT_TRUE(daemon_impl::is_executable_file(dir / "tool2"));
    EXPECT_FALSE(daemon_impl::is_executable_file(dir / "plain2"));
    // An empty path gives false rather than an exception.
    EXPECT_FALSE(daemon_impl::is_executable_file(""));

    const fs::path deep = dir / "a" / "b" / "c";
    fs::create_directory(dir / "a");
    // Only "a" exists beforehand, so create_directory_tree has to make "b" and "c" in turn.
    daemon_impl::create_directory_tree(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    // A folder has execute bits but is no executable file.
    EXPECT_TRUE(daemon_impl::is_executable(deep));
    EXPECT_FALSE(daemon_impl::is_executable_file(deep));

    // The glob matches only the two copies, and they are expected in alphabetical order.
    EXPECT_EQ(daemon_impl::list_dir((dir / "*2").string()),
              (std::vector<std::string>{(dir / "plain2").string(), (dir / "tool2").string()}));
    // Moving onto an existing file throws instead of overwriting it.
    EXPECT_NE(error_text([&] { daemon_impl::move_file(dir / "plain2", dir / "tool2"); }), "no exception");
    daemon_impl::move_file(dir / "plain2", dir / "moved");
    EXPECT_TRUE(daemon_impl::exists(dir / "moved"));
    daemon_impl::delete_recursive(dir / "a");
    EXPECT_FALSE(daemon_impl::exists(dir / "a"));
}

TEST(OsFs, RunCommand) {
    // The child's exit status is returned as the result.
    EXPECT_EQ(daemon_impl::os_fs_instance->run_command("/bin/sh", {"-c", "exit 3"}, 10), 3);
    const int64_t begin = pelk::tick_ms();
    EXPECT_NE(error_text([] { daemon_impl::os_fs_instance->run_command("/bin/sleep", {"20"}, 1); }),
              "no exception");
    const int64_t took = pelk::tick_ms() - begin;
    EXPECT_GE(took, 1000);
    // A limit of 1 ends the run after at least 1000 ms, and well before the 20 s sleep would
    // finish, with an exception.
    EXPECT_LT(took, 10000);
}

} // namespace
