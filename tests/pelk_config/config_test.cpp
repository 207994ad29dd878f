/*
 * Tests the config store that maps keys to files. It covers key parts and paths, the user root
 * taken from HOME or, with a flag pinned, from the account's home, and writing, reading, deleting
 * and listing values under a temporary HOME. In-memory overrides must give way to a later disk
 * write, and system-scope tests under /etc check that a failed write is kept only in the process.
 * Scope 0 is the system root and scope 1 the user root, as the path checks show.
 */
#include "flag/item.h"
#include "pelk/config.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "tests/support/private_etc.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

using parts = std::vector<std::string>;

TEST(config_keys, parts_and_paths) {
    // Keys split on backslash and slash with empty parts dropped; a key with no parts becomes the
    // single part "_".
    EXPECT_EQ(pelk::config_key_parts(""), parts{"_"});
    EXPECT_EQ(pelk::config_key_parts("\\//"), parts{"_"});
    EXPECT_EQ(pelk::config_key_parts("a\\b//c"), (parts{"a", "b", "c"}));
    // A space becomes '+' and '%' becomes "%25", so each encoded part stays a single path name.
    EXPECT_EQ(pelk::config_key_parts("x y\\z%"), (parts{"x+y", "z%25"}));
    EXPECT_EQ(pelk::config_path(0, "launch\\daemon_service"), "/etc/dodoruzezu/launch/daemon_service");
    EXPECT_EQ(pelk::config_path(0, "Vesk Raruz\\flags\\x"), "/etc/dodoruzezu/Vesk+Raruz/flags/x");
    // Scope 7 is not a known root, and the key comes back unchanged.
    EXPECT_EQ(pelk::config_path(7, "k"), "k");
}

TEST(config_keys, user_root_from_home) {
    // A trailing slash on HOME is not doubled. With HOME unset the user root falls back under
    // /tmp, and scope 2 gives an empty path.
    setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(pelk::get_config_dir_ex(1), "/home/u/.dodoruzezu/");
    unsetenv("HOME");
    EXPECT_EQ(pelk::get_config_dir_ex(1), "/tmp/.dodoruzezu/");
    EXPECT_EQ(pelk::get_config_dir_ex(0), "/etc/dodoruzezu/");
    EXPECT_EQ(pelk::get_config_dir_ex(2), "");
}

class user_config : public ::testing::Test {
protected:
    // Points HOME at a fresh temporary directory, so user-scope writes land there and go away with
    // it.
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    test_support::temp_dir home;
};

TEST_F(user_config, write_read_and_delete) {
    int32_t from_memory = 5;
    EXPECT_EQ(pelk::get_config_string_ex(1, "a\\missing", &from_memory), "");
    // A missing key gives "" and clears from_memory, which was set to 5 beforehand to show that it
    // is written.
    EXPECT_EQ(from_memory, 0);

    pelk::set_config_string_ex(1, "group one\\value", "v1", false);
    const std::string file = home.path().string() + "/.dodoruzezu/group+one/value";
    EXPECT_EQ(pelk::read_file(file), "v1");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Value files are readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pelk::get_config_string_ex(1, "group one\\value", &from_memory), "v1");
    EXPECT_EQ(from_memory, 0);

    // Writing an empty value deletes the file instead of storing it.
    pelk::set_config_string_ex(1, "group one\\value", "", false);
    EXPECT_FALSE(pelk::file_exists(file));
    EXPECT_EQ(pelk::get_config_string_ex(1, "group one\\value", &from_memory), "");
}

TEST_F(user_config, overrides_never_outlive_a_later_write) {
    int32_t from_memory = 0;
    // A write with the last argument true is held in memory and read back with from_memory set to
    // 1.
    pelk::set_config_string_ex(1, "k", "memory", true);
    EXPECT_EQ(pelk::get_config_string_ex(1, "k", &from_memory), "memory");
    EXPECT_EQ(from_memory, 1);
    pelk::set_config_string_ex(1, "k", "disk", false);
    EXPECT_EQ(pelk::get_config_string_ex(1, "k", &from_memory), "disk");
    EXPECT_EQ(from_memory, 0);
    pelk::set_config_string_ex(1, "k", "", true);  // empty in-memory write: no override
    EXPECT_EQ(pelk::get_config_string_ex(1, "k", &from_memory), "disk");
    EXPECT_EQ(from_memory, 0);
}

TEST_F(user_config, a_file_in_the_way_of_a_folder_is_replaced) {
    // g starts as a value file; writing g\inner needs g to be a folder, so the file gives way.
    pelk::set_config_string_ex(1, "g", "plain", false);
    pelk::set_config_string_ex(1, "g\\inner", "nested", false);
    EXPECT_EQ(pelk::get_config_string_ex(1, "g\\inner"), "nested");
}

TEST_F(user_config, listings) {
    pelk::set_config_string_ex(1, "list\\a b", "1", false);
    pelk::set_config_string_ex(1, "list\\c", "2", false);
    pelk::set_config_string_ex(1, "list\\sub\\d", "3", false);
    std::map<std::string, std::string> values{{"keep", "x"}};
    // Adds only the direct values of list, with names decoded back to "a b", and keeps entries
    // already in the map; the folder sub appears only among the subkeys.
    pelk::get_config_values(1, "list", values);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"a b", "1"}, {"c", "2"}, {"keep", "x"}}));
    std::vector<std::string> subkeys;
    pelk::get_config_subkeys(1, "list", subkeys);
    EXPECT_EQ(subkeys, parts{"sub"});
    std::map<std::string, std::string> none;
    pelk::get_config_values(1, "no\\such", none);
    EXPECT_TRUE(none.empty());
}

TEST(system_config, write_read_under_etc) {
    REQUIRE_PRIVATE_ETC();
    pelk::set_config_string_ex(0, "launch\\daemon_service", "kavu_daemon", false);
    EXPECT_EQ(pelk::read_file("/etc/dodoruzezu/launch/daemon_service"), "kavu_daemon");
    int32_t from_memory = 1;
    EXPECT_EQ(pelk::get_config_string_ex(0, "launch\\daemon_service", &from_memory), "kavu_daemon");
    EXPECT_EQ(from_memory, 0);
}

TEST(system_config, failed_write_survives_in_memory_only) {
    REQUIRE_PRIVATE_ETC();
    // A read-only root makes the write fail; the value lives on in this process.
    pelk::create_directory("/etc/dodoruzezu");
    pelk::create_directory("/etc/dodoruzezu/ro");
    ASSERT_EQ(chmod("/etc/dodoruzezu/ro", 0555), 0);
    // The write targets a folder made read-only. Root ignores that, so for root a folder at the
    // target path makes the write fail instead.
    if (geteuid() == 0) {
        // root ignores permission bits: make the target a directory instead.
        pelk::create_directory("/etc/dodoruzezu/ro/k");
    }
    int32_t from_memory = 0;
    pelk::set_config_string_ex(0, "ro\\k", "value", false);
    EXPECT_EQ(pelk::get_config_string_ex(0, "ro\\k", &from_memory), "value");
    // The failed write is still returned, marked as coming from memory.
    EXPECT_EQ(from_memory, 1);
    // User-scope failures are lost instead.
}

} // namespace

namespace {

TEST(config_keys, user_root_from_the_account_when_fixed) {
    // With the flag pinned on, the user root comes from the account's home directory when it
    // exists, is a directory and is owned by the effective user; otherwise HOME is still used.
    // Unpinning returns to HOME.
    flag::testing::pin("2023-04-11 LIB-1344 fix get_config_dir_ex on unix", true);
    setenv("HOME", "/somewhere/else", 1);
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string home = pw->pw_dir;
    // A trailing slash is trimmed from the account's home, except when it is a bare "/".
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    struct stat st;
    const bool usable = stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    const std::string expected = (usable ? home : std::string("/somewhere/else")) + "/.dodoruzezu/";
    EXPECT_EQ(pelk::get_config_dir_ex(1), expected);
    flag::testing::unpin("2023-04-11 LIB-1344 fix get_config_dir_ex on unix");
    EXPECT_EQ(pelk::get_config_dir_ex(1), "/somewhere/else/.dodoruzezu/");
}

} // namespace
