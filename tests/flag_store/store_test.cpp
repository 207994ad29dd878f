// The system flag store and the hostless registry over it. Runs whole under
// private_etc.sh; each process-wide set-up happens in a forked child.

#include "flag/item.h"
#include "flag/reg_storage.h"
#include "flag/registry.h"
#include "pelk/config.h"
#include "pelk/file.h"
#include "tests/support/flag_profile.h"
#include "tests/support/private_etc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// reg_storage named "Vesk Raruz\\flags" reads this folder, one file per flag name. It lies inside
// the private /etc of private_etc.sh, and SetUp empties it before each test.
const fs::path store_dir = "/etc/dodoruzezu/Vesk+Raruz/flags";
constexpr const char* unlisted_text = "2099-03-04 LIB-9000 unlisted flag";
// The normalized form of unlisted_text, and so the name of its file.
constexpr const char* unlisted_name = "2099_03_04_lib_9000_unlisted_flag";

// Declared by this program as code would; bound by the first read.
flag::item unlisted(unlisted_text, false);
// These items are declared here and bound in each forked child by its first read.
flag::item constexpr_logs("2024-02-15 LIB-1435 use constexpr verbose logs", false);
flag::item strip_latin1("2021-11-08 LIB-1215 fix strip non latin1 depr", true);
flag::item best_quality("2024-06-14 VAVUVAZEV-6647 switch to best_quality desktop stream by default", false);

void write_value(const std::string& name, const std::string& content) {
    fs::create_directories(store_dir);
    // Binary mode writes the content byte for byte, so cases such as "true\n" reach the store
    // unchanged.
    std::ofstream(store_dir / name, std::ios::binary) << content;
}

std::string read_value(const std::string& name) {
    try {
        return pelk::read_file((store_dir / name).string());
    } catch (...) {
        // Any failure, a missing file included, becomes a text that no expected value equals.
        return "(unreadable)";
    }
}

// Runs body in a forked child, which reports a failure as text.
std::string in_child(const std::function<std::string()>& body) {
    // Each test that sets up the process registry runs in a child, because that set-up happens
    // once per process on the first read. The empty string means success.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // Each side closes the pipe end it does not use. If the parent kept the write end open,
        // its read loop would never see end of stream.
        close(fds[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
        const ssize_t n = write(fds[1], result.data(), result.size());
        // _exit skips static destructors and atexit handlers inherited from the parent. A short
        // write counts as failure.
        _exit(n == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or a non-zero exit is added to whatever text came through, so a silent failure never
    // reads as "".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
    return out;
}

// Used inside child bodies: it returns the failed condition as text instead of aborting the child.
#define CHILD_CHECK(cond)                                  \
    do {                                                   \
        if (!(cond)) return std::string("failed: " #cond); \
    } while (0)

class flag_store : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("REMOTE_PRIVATE_ETC")) GTEST_SKIP() << "needs private_etc.sh";
        // Every test starts with no stored values.
        fs::remove_all(store_dir);
    }
};

TEST_F(flag_store, reads_values_exactly) {
    // Only the exact "true" reads 1 and only an empty file reads 0. Any other content, even
    // "True", "true\n" or "1", reads -1 (off).
    const std::pair<const char*, int32_t> cases[] = {
        {"true", 1}, {"false", -1}, {"True", -1}, {"true\n", -1}, {"1", -1}, {"", 0},
    };
    int i = 0;
    for (const auto& [content, expected] : cases) write_value("f" + std::to_string(i++), content);
    flag::reg_storage storage("Vesk Raruz\\flags", true);
    EXPECT_EQ(storage.scope(), 0);
    i = 0;
    for (const auto& [content, expected] : cases)
        EXPECT_EQ(storage.get(("f" + std::to_string(i++)).c_str()), expected) << '"' << content << '"';
    EXPECT_EQ(storage.get("missing"), 0);
    // Read once: later files are not seen.
    write_value("late", "true");
    // The folder is read once, when the storage is built.
    EXPECT_EQ(storage.get("late"), 0);
}

TEST_F(flag_store, a_missing_folder_is_an_empty_store) {
    flag::reg_storage storage("Vesk Raruz\\flags", true);
    EXPECT_TRUE(storage.values().empty());
    EXPECT_EQ(storage.get("development_mode"), 0);
}

TEST_F(flag_store, setting_writes_or_removes_the_file) {
    flag::reg_storage storage("Vesk Raruz\\flags", true);
    flag::init_item_api_impl registry(&storage);
    flag::item_api* item = registry.declare(unlisted_text, false);

    item->set(false, true);
    EXPECT_EQ(read_value(unlisted_name), "true");
    // A fresh storage reading the folder sees the written file.
    EXPECT_EQ(flag::reg_storage("Vesk Raruz\\flags", true).get(unlisted_name), 1);
    item->set(false, false);
    EXPECT_EQ(read_value(unlisted_name), "false");
    EXPECT_EQ(storage.get(unlisted_name), -1);
    // A reset removes the file. Both this storage and a fresh one then read 0.
    item->set(true, false);
    EXPECT_FALSE(fs::exists(store_dir / unlisted_name));
    EXPECT_EQ(storage.get(unlisted_name), 0);
    EXPECT_EQ(flag::reg_storage("Vesk Raruz\\flags", true).get(unlisted_name), 0);

    // The registry's own store hands over the setting under the flag's name.
    item->set(false, true);
    fs::remove(store_dir / unlisted_name);
    // store writes the item's current setting (true) under the flag's normalized name.
    registry.store(unlisted_text, *item);
    EXPECT_EQ(read_value(unlisted_name), "true");
}

TEST_F(flag_store, a_failed_write_holds_in_this_process_only) {
    fs::create_directories(store_dir);
    flag::reg_storage storage("Vesk Raruz\\flags", true);
    flag::init_item_api_impl registry(&storage);
    flag::item_api* item = registry.declare(unlisted_text, false);
    // A read-only tmpfs over the folder makes the file write fail.
    ASSERT_EQ(mount("tmpfs", store_dir.c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
    item->set(false, true);
    const bool file_written = fs::exists(store_dir / unlisted_name);
    int32_t from_memory = 0;
    const std::string in_force =
        pelk::get_config_string_ex(0, std::string("Vesk Raruz\\flags/") + unlisted_name, &from_memory);
    // The tmpfs is unmounted before the checks run. MNT_DETACH detaches it even if it is still
    // busy.
    umount2(store_dir.c_str(), MNT_DETACH);
    EXPECT_FALSE(file_written);
    EXPECT_TRUE(item->value());
    EXPECT_EQ(storage.get(unlisted_name), 1);
    EXPECT_EQ(in_force, "true");
    // The setting lives only in the config layer's memory, so the value in force is "true" and
    // from_memory is 1.
    EXPECT_EQ(from_memory, 1);
    EXPECT_FALSE(fs::exists(store_dir / unlisted_name));
    // Writes an empty string back under the same key, so later tests in this process do not see
    // the in-memory value.
    pelk::set_config_string_ex(0, std::string("Vesk Raruz\\flags/") + unlisted_name, std::string(), true);
}

// With no installed registry, the first read builds one from the store and the listed defaults.
// Stored values beat listed ones, and listed values beat declared ones.
TEST_F(flag_store, hostless_process_reads_listed_and_stored_values) {
    write_value(unlisted_name, "true");
    write_value("2024_06_14_vavuvazev_6647_switch_to_best_quality_desktop_stream_by_default", "false");
    EXPECT_EQ(in_child([] {
                  CHILD_CHECK(unlisted.get());
                  CHILD_CHECK(constexpr_logs.get());  // declared false, listed true
                  CHILD_CHECK(!strip_latin1.get());   // declared true, listed false
                  CHILD_CHECK(!best_quality.get());   // listed true, stored false
                  // The first read set up and bound everything; later ones make nothing.
                  flag::init_item_api* api = flag::get_api();
                  CHILD_CHECK(api == flag::get_api());
                  CHILD_CHECK(!flag::install_registry(nullptr));
                  // Only the global unlisted item declares this text.
                  CHILD_CHECK(api->find_item(unlisted_text)->declaration_count() == 1);
                  return std::string();
              }),
              "");
}

// Nothing is stored, so the declared and listed defaults apply.
TEST_F(flag_store, hostless_process_without_settings_reads_defaults) {
    EXPECT_EQ(in_child([] {
                  CHILD_CHECK(!unlisted.get());
                  CHILD_CHECK(best_quality.get());
                  // Setting through the process registry writes the store.
                  flag::get_api()->find_item(unlisted_text)->set(false, true);
                  CHILD_CHECK(unlisted.get());
                  CHILD_CHECK(read_value(unlisted_name) == "true");
                  return std::string();
              }),
              "");
    // The parent sees the file that the child's set wrote.
    EXPECT_EQ(read_value(unlisted_name), "true");
}

// Four threads race to make the first read. All get the listed true, and the one set-up counts the
// unlisted item's declaration once.
TEST_F(flag_store, concurrent_first_reads_wait_for_one_set_up) {
    EXPECT_EQ(in_child([] {
                  std::atomic<int> on{0};
                  std::vector<std::thread> readers;
                  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { on += constexpr_logs.get() ? 1 : 0; });
                  for (auto& t : readers) t.join();
                  CHILD_CHECK(on == 4);
                  CHILD_CHECK(flag::get_api()->find_item(unlisted_text)->declaration_count() == 1);
                  return std::string();
              }),
              "");
}

// development_mode turns unset flags on, including a listed one that is looked up by its text, but
// the stored "false" still wins.
TEST_F(flag_store, development_mode_turns_defaults_on_but_not_stored_false) {
    write_value("development_mode", "true");
    write_value("2021_11_08_lib_1215_fix_strip_non_latin1_depr", "false");
    EXPECT_EQ(in_child([] {
                  CHILD_CHECK(unlisted.get());
                  CHILD_CHECK(!strip_latin1.get());
                  CHILD_CHECK(flag::get_api()->find_item("2024-11-09 LIB-1509 KAVU track remote keyboard locks")->value());
                  return std::string();
              }),
              "");
}

// A registry installed before any read replaces the one built from the store. Reads then use its
// code defaults, and pins go to its in-memory storage.
TEST_F(flag_store, an_installed_registry_replaces_the_local_one) {
    write_value(unlisted_name, "true");
    EXPECT_EQ(in_child([] {
                  test_support::flag_registry code(false);
                  CHILD_CHECK(flag::install_registry(&code.registry));
                  CHILD_CHECK(!unlisted.get());        // the store is not read
                  CHILD_CHECK(!constexpr_logs.get());  // code defaults
                  CHILD_CHECK(strip_latin1.get());
                  CHILD_CHECK(flag::get_api() == &code.registry);
                  flag::testing::pin(unlisted_text, true);
                  CHILD_CHECK(unlisted.get());
                  CHILD_CHECK(code.storage.values.count(unlisted_name) == 1);
                  return std::string();
              }),
              "");
}

} // namespace
