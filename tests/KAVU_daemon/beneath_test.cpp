// Writing below a folder by descriptors: links planted in the tree are
// refused wherever they stand, and nothing appears outside the folder.

#include "KAVU_daemon/beneath.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::error_text;

// Copies the text into a netbuf, the content type create_file_beneath takes.
netbuf bytes_of(const std::string& text) {
    netbuf b;
    b.append_bytes(text.data(), static_cast<int32_t>(text.size()));
    return b;
}

TEST(Beneath, WritesFoldersAndNewFiles) {
    test_support::temp_dir dir;
    fs::create_directory(dir / "pkg");
    const auto pkg = daemon_impl::open_folder((dir / "pkg").string());
    // The empty and "." components in "a//./b" are skipped, so only pkg/a/b is created, as the
    // path checked below shows.
    const auto sub = daemon_impl::make_folders_beneath(pkg.get(), "a//./b");
    // The last argument asks for an executable file; "data" gets false, and its mode is the
    // baseline compared below.
    EXPECT_TRUE(daemon_impl::create_file_beneath(sub.get(), "tool", bytes_of("#!/bin/sh\n"), true));
    EXPECT_TRUE(daemon_impl::create_file_beneath(sub.get(), "data", bytes_of("d"), false));
    EXPECT_EQ(test_support::file_bytes((dir / "pkg/a/b/tool").string()), "#!/bin/sh\n");
    // Execute bits where read bits are; folders at most 0755.
    const auto plain = static_cast<unsigned>(fs::status(dir / "pkg/a/b/data").permissions());
    // Worked example: if data is 0644, then (0644 & 0444) >> 2 is 0111, so tool must be 0755.
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "pkg/a/b/tool").permissions()), plain | ((plain & 0444) >> 2));
    EXPECT_EQ(fs::status(dir / "pkg/a/b").permissions() & ~fs::perms(0755), fs::perms::none);
    // Never over anything.
    EXPECT_FALSE(daemon_impl::create_file_beneath(sub.get(), "data", bytes_of("x"), false));
    EXPECT_EQ(test_support::file_bytes((dir / "pkg/a/b/data").string()), "d");
}

TEST(Beneath, PlantedLinksAndClimbingNamesAreRefused) {
    test_support::temp_dir dir;
    fs::create_directories(dir / "pkg/real");
    fs::create_directory(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "pkg/linked");
    fs::create_directory_symlink(dir / "outside", dir / "pkg/real/deeper");
    fs::create_symlink(dir / "outside/file", dir / "pkg/real/file");
    fs::create_directory_symlink(dir / "pkg", dir / "pkg_link");
    const auto pkg = daemon_impl::open_folder((dir / "pkg").string());
    // The names cover a linked folder at the top, a linked folder one level down, paths running
    // through each, climbing with "..", and an absolute path; every one must throw.
    for (const char* name : {"linked", "linked/x", "real/deeper", "real/deeper/x", "..", "real/../../outside", "/tmp"})
        EXPECT_NE(error_text([&] { daemon_impl::make_folders_beneath(pkg.get(), name); }), "no exception") << name;
    const auto real = daemon_impl::make_folders_beneath(pkg.get(), "real");
    // A link as the final name is refused with false rather than an exception, and the file it
    // names is not created.
    EXPECT_FALSE(daemon_impl::create_file_beneath(real.get(), "file", bytes_of("x"), false));
    // open_folder refuses a path whose last component is a link to a folder.
    EXPECT_NE(error_text([&] { daemon_impl::open_folder((dir / "pkg_link").string()); }), "no exception");
    // After every refusal, nothing has appeared in the folder the links point to.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

} // namespace
