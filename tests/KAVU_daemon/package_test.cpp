// Signed package manifests: the signature and hash checks, the trusted-source
// rule for unhashed and pattern entries, and installing into the package
// folder with set-up commands.

#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/installer.h"
#include "KAVU_daemon/manifest_store.h"
#include "KAVU_daemon/verify.h"
#include "flag/item.h"
#include "pelk/base64.h"
#include "pelk/clock.h"
#include "pelk/config.h"
#include "pelk/logger.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/private_etc.h"
#include "tests/KAVU_daemon/package_keys.h"
#include "tests/support/rsa_signer.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::error_text;
using veskjson::element;

// Tests pin this flag on and off to compare the installer's two behaviours: a stale package
// folder, clean-up after a failed set-up command, and the set-up time-out setting. TearDown unpins
// it so a pin never leaks into the next test.
const char* const update_flag = "2025-02-21 LIB-1524 daemon increase setup timeout and update check installed";
// Source tree for every package in these tests. It lies under /opt/kavu_daemon, so TearDown's
// sweep of that folder clears the sources along with the installed packages.
const std::string src_root = "/opt/kavu_daemon/src";

// Guards lines: capture appends under it and every reader locks it too.
std::mutex lines_mutex;
// Log lines recorded by capture. Tests search them with logged to tell which branch the installer
// took, such as a skipped duplicate or an already installed package.
std::vector<std::string> lines;  // guarded by lines_mutex

// Log filter installed in SetUp. It copies exactly length bytes of each line, so it does not need
// a terminator, and appends the copy to lines.
int capture(const char* line, size_t length, int, void*) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line, length);
    return 0;
}

// Exact whole-line match, so a line that only contains the text does not count.
bool logged(const std::string& line) {
    std::lock_guard lock(lines_mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using daemon_test::key4096;
using daemon_test::other_key;

// Writes the setting in the pelk::config_system scope, which the tests treat as the root-owned
// configuration the daemon consults.
void set_root_config(const std::string& key, const std::string& value) {
    pelk::set_config_string_ex(pelk::config_system, key, value, false);
}

// Parent folders are created first, so any deep path can be written without set-up. The ASSERT
// sits in a void helper, so on failure it returns only from put, not from the test.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Same form as a manifest "hash" value: base64 of the 64-byte SHA-512 digest.
std::string hash_of(const std::string& bytes) { return test_support::base64(test_support::sha512_of(bytes)); }

// Same form as a package id: the 16-byte MD5 as 32 lowercase hex characters, high nibble first, so
// byte 0xa5 becomes "a5".
std::string md5_hex(const std::string& bytes) {
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::string tool_bytes = "#!/bin/sh\necho tool\n";
// echo joins the set-up arguments with spaces and writes them to "prepared", one folder above the
// script; installed as bin/setup.sh, that is the package root. It exits 1 so the install test can
// show the status is ignored.
const std::string setup_bytes = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../prepared\"\nexit 1\n";

class PackageInstall : public ::testing::Test {
protected:
    // Production verification uses key4096's key and development uses other_key's. The service and
    // time-out settings are emptied so each test starts from their defaults.
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        flag::testing::pin("2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", true);
        set_root_config(daemon_impl::production_key_setting, test_support::base64(key4096().key()));
        set_root_config(daemon_impl::development_key_setting, test_support::base64(other_key().key()));
        set_root_config("launch\\daemon_service", "");
        set_root_config("launch\\daemon_install_timeout", "");
        pelk::set_log_filter(capture);
        put(src_root + "/bin/tool", tool_bytes, 0755);
        put(src_root + "/bin/setup.sh", setup_bytes, 0755);
        put(src_root + "/data/readme.txt", "read me");
        put(src_root + "/assets/a.txt", "A");
        put(src_root + "/assets/sub/b.txt", "B");
        // The manifest has every entry kind: two hashed files, one unhashed plain name and one
        // pattern. It also has a command, a set-up step, and "publisher_note", an extra signed
        // member the tamper test changes.
        manifest.parse(R"({"files": [
              {"src": "bin/tool", "hash": ")" + hash_of(tool_bytes) + R"("},
              {"src": "bin/setup.sh", "hash": ")" + hash_of(setup_bytes) + R"("},
              "data/readme.txt",
              {"src": "assets/*"}],
            "commands": {"run": {"binary": "bin/tool", "args": ["x"]}},
            "prepare": [{"binary": "bin/setup.sh", "args": ["a", "b"]}],
            "publisher_note": "kept"})");
    }
    // The log filter is dropped first so nothing is captured after the test. The error_code
    // overloads keep a missing folder from throwing.
    void TearDown() override {
        pelk::set_log_filter(nullptr);
        flag::testing::unpin(update_flag);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/opt/kavu_daemon", ec)) fs::remove_all(e.path(), ec);
    }

    // Signs the manifest with key and writes it beside the sources.
    std::string write_manifest(test_support::rsa_signer& key, const std::string& dir = src_root) {
        // sign stores the "signature" member inside manifest, so signature_bytes and the bytes
        // written here both see it. Signing again replaces it, which is why every changed manifest
        // is passed back through here.
        key.sign(manifest);
        put(dir + "/kavu_daemon.json", manifest.to_javascript_string());
        return dir + "/kavu_daemon.json";
    }

    // get_or_create would add an empty member to an unsigned manifest. Decoding in place turns the
    // base64 text into the raw 512 signature bytes.
    std::string signature_bytes() {
        std::string s = *manifest.get_or_create("signature").string_ptr();
        xstd::base64::decode(s);
        return s;
    }

    // The manifest under test. Tests rebuild it with parse or swap, then sign and write it with
    // write_manifest.
    element manifest;
};

TEST_F(PackageInstall, SignatureFormatIsTheWholePaddedDigestBlock) {
    const std::string& key = key4096().key();
    // Layout read below: a 2-byte length, the 512-byte modulus starting at offset 2, another
    // 2-byte length, and the 3-byte exponent at offset 516. 2 + 512 + 2 + 3 = 519.
    ASSERT_EQ(key.size(), 519u);
    EXPECT_EQ(key.substr(0, 2), std::string("\x02\x00", 2));
    EXPECT_EQ(key.substr(514, 5), std::string("\x00\x03\x01\x00\x01", 5));
    write_manifest(key4096());
    // 512 signature bytes in base64 take 171 groups of 4 characters, which is 684.
    EXPECT_EQ(manifest.get_or_create("signature").string_ptr()->size(), 684u);
    // Recover the block with the public key alone and compare it whole.
    mbedtls_rsa_context rsa;
    // Only the modulus and exponent are imported. mbedtls_rsa_public then recovers the padded
    // block from the signature without any private key.
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    ASSERT_EQ(mbedtls_rsa_import_raw(&rsa, reinterpret_cast<const unsigned char*>(key.data() + 2), 512, nullptr, 0,
                                     nullptr, 0, nullptr, 0, reinterpret_cast<const unsigned char*>(key.data() + 516),
                                     3),
              0);
    ASSERT_EQ(mbedtls_rsa_complete(&rsa), 0);
    const std::string sig = signature_bytes();
    std::string block(512, '\0');
    ASSERT_EQ(mbedtls_rsa_public(&rsa, reinterpret_cast<const unsigned char*>(sig.data()),
                                 reinterpret_cast<unsigned char*>(block.data())),
              0);
    mbedtls_rsa_free(&rsa);
    // The signed content is the canonical text of the manifest with its "signature" member
    // removed.
    element unsigned_doc(manifest);
    unsigned_doc.erase("signature");
    // PKCS#1 v1.5 type-1 padding: 0x00 0x01, then 512 − 3 − 64 = 445 bytes of 0xff, then 0x00,
    // then the bare SHA-512 digest with no algorithm identifier in front. 2 + 445 + 1 + 64 = 512.
    const std::string expected =
        std::string("\x00\x01", 2) + std::string(512 - 3 - 64, '\xff') + std::string(1, '\0') +
        test_support::sha512_of(unsigned_doc.to_javascript_string());
    EXPECT_EQ(block, expected);
    EXPECT_NO_THROW(daemon_impl::verifier.verify_package(manifest));
}

TEST_F(PackageInstall, InstallsFilesPrepareAndManifestInEitherFlagState) {
    // The whole install is checked under both flag states; SCOPED_TRACE labels each failure with
    // the state.
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update);
        flag::testing::pin(update_flag, update);
        const std::string path = write_manifest(key4096());
        // The id comes from the signature alone, so any change to the signed text gives another
        // package folder.
        const std::string id = md5_hex(signature_bytes());
        const std::string folder = "/opt/kavu_daemon/packages/" + id;
        auto pkg = daemon_impl::load_package(path);
        EXPECT_EQ(pkg->id(), id);
        EXPECT_EQ(pkg->folder(), folder);
        EXPECT_FALSE(pkg->is_installed());
        EXPECT_FALSE(daemon_service::installation::get().is_package_installed(id));
        pkg->write();
        EXPECT_TRUE(pkg->is_installed());
        EXPECT_TRUE(daemon_service::installation::get().is_package_installed(id));
        EXPECT_EQ(test_support::file_bytes(folder + "/bin/tool"), tool_bytes);
        EXPECT_EQ(test_support::file_bytes(folder + "/data/readme.txt"), "read me");
        EXPECT_EQ(test_support::file_bytes(folder + "/assets/a.txt"), "A");
        EXPECT_EQ(test_support::file_bytes(folder + "/assets/sub/b.txt"), "B");
        // Passes only when owner_exec is already among the installed tool's permissions: OR-ing
        // the bit in leaves them unchanged.
        EXPECT_TRUE(fs::status(folder + "/bin/tool").permissions() == (fs::status(folder + "/bin/tool").permissions() | fs::perms::owner_exec));
        EXPECT_EQ(fs::status(folder + "/assets/a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
        // The set-up command ran (its exit status 1 does not fail the write).
        EXPECT_EQ(test_support::file_bytes(folder + "/prepared"), "a b\n");
        // The installed manifest is the canonical text, signature included.
        EXPECT_EQ(test_support::file_bytes(folder + "/kavu_daemon.json"), manifest.to_javascript_string());
        // Looks the command up in the installed manifest. The canonical text orders "args" before
        // "binary".
        element command = daemon_impl::package_command(id, "run");
        EXPECT_EQ(command.to_javascript_string(), R"({"args":["x"],"binary":"bin/tool"})");
        // Only a plain command name is looked up: a dotted member path or a name with ".." gives
        // null.
        EXPECT_TRUE(daemon_impl::package_command(id, "run.args").is_null());
        EXPECT_TRUE(daemon_impl::package_command(id, "../run").is_null());

        lines.clear();
        // A second load of the same signature finds the id installed and logs this instead of
        // writing again.
        daemon_impl::load_package(path)->write();
        EXPECT_TRUE(logged("installer: already installed"));
        // remove deletes the whole package folder, so the next pass of the loop starts
        // uninstalled.
        pkg->remove();
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(PackageInstall, TamperedManifestOrFileIsRefused) {
    const std::string path = write_manifest(key4096());
    // Spaced out, the same values still verify.
    {
        const std::string text = test_support::file_bytes(path);
        // substr drops the leading "{" and trailing "}", which are re-added around padding. This
        // works because the signature covers the canonical text of the parsed values, not the
        // bytes on disk.
        put(path, "{ \n" + text.substr(1, text.size() - 2) + "\n }\n");
        EXPECT_NO_THROW(daemon_impl::load_package(path));
    }
    element changed(manifest);
    // A single-letter change in a signed member is enough to refuse the manifest and log the
    // refusal.
    changed.get_or_create("publisher_note").set_string() = "kepT";
    put(path, changed.to_javascript_string());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "Package signature is invalid.");
    EXPECT_TRUE(logged("installer: invalid json signature"));

    // The valid manifest is put back and one byte of bin/tool changes, so the signature passes and
    // only the file's hash check fails.
    put(path, manifest.to_javascript_string());
    put(src_root + "/bin/tool", "#!/bin/sh\necho tooL\n", 0755);
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "file signature is invalid (line:58)");
}

TEST_F(PackageInstall, DevelopmentKeyOnlyWithTheRootConfiguration) {
    // "signature_key" asks for the development key. It is refused while "launch\daemon_service" is
    // still empty from SetUp.
    manifest.get_or_create("signature_key").set_string() = "development";
    const std::string path = write_manifest(other_key());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "Package signature is invalid.");
    set_root_config("launch\\daemon_service", "development");
    EXPECT_NO_THROW(daemon_impl::load_package(path));
    EXPECT_TRUE(logged("installer: using development signature"));
    // Without the member the production key holds, whatever the configuration.
    manifest.erase("signature_key");
    write_manifest(other_key());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "Package signature is invalid.");
}

TEST_F(PackageInstall, FileHashErrors) {
    // A non-base64 value, a digest one byte short (63) and one byte long (65). Wrong lengths give
    // the same error as a mismatched digest.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not base64!", "file signature is invalid - not base64 (line:51)"},
        {test_support::base64(test_support::sha512_of(tool_bytes).substr(0, 63)), "file signature is invalid (line:58)"},
        {test_support::base64(test_support::sha512_of(tool_bytes) + "x"), "file signature is invalid (line:58)"},
    };
    for (const auto& [hash, text] : cases) {
        // get_or_create takes a member path such as "files[0].hash". Re-signing each time leaves
        // the file hash as the only check that fails.
        manifest.get_or_create("files[0].hash").set_string() = hash;
        const std::string path = write_manifest(key4096());
        EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), text) << hash;
    }
}

// Unhashed and pattern entries from a folder someone else can change are
// refused; hashed ones are checked in memory wherever they come from.
TEST_F(PackageInstall, UnhashedBytesOnlyFromRootOnlySources) {
    // open_dir lies outside src_root. The "../open" prepend, resolved from the manifest's folder
    // src_root, makes it the source folder.
    const std::string open_dir = "/opt/kavu_daemon/open";
    put(open_dir + "/f.txt", "F");
    put(open_dir + "/g/h.txt", "H");
    const std::string path = write_manifest(key4096());
    struct variant {
        const char* name;
        std::function<void()> change;
    };
    // Each variant lets someone other than root change one folder or file on the way. uid and gid
    // 1000 only need to differ from root.
    const std::vector<variant> variants = {
        {"folder writable by others", [&] { ::chmod(open_dir.c_str(), 0777); }},
        {"folder writable by group", [&] { ::chmod(open_dir.c_str(), 0775); }},
        {"folder of another user", [&] { ASSERT_EQ(::chown(open_dir.c_str(), 1000, 1000), 0); }},
        {"file of another user", [&] { ASSERT_EQ(::chown((open_dir + "/f.txt").c_str(), 1000, 1000), 0); }},
        {"file writable by others", [&] { ::chmod((open_dir + "/f.txt").c_str(), 0666); }},
    };
    // Each variant is tried on an unhashed plain name and on a pattern entry.
    for (const char* entry : {R"("f.txt")", R"({"src": "*"})"}) {
        for (const auto& v : variants) {
            SCOPED_TRACE(std::string(entry) + " " + v.name);
            ::chmod(open_dir.c_str(), 0755);
            // Every pass first resets the folder to root-owned 0755 and the file to root-owned
            // 0644, so only the variant's own change differs from the case that loads.
            ASSERT_EQ(::chown(open_dir.c_str(), 0, 0), 0);
            ::chmod((open_dir + "/f.txt").c_str(), 0644);
            ASSERT_EQ(::chown((open_dir + "/f.txt").c_str(), 0, 0), 0);
            element m;
            m.parse(R"({"files": [)" + std::string(entry) +
                    R"(], "commands": {"c": {"binary": "f.txt"}}, "files_source_prepend": "../open"})");
            // swap puts this manifest into the fixture so write_manifest signs it, and the swap
            // after the checks restores the fixture's manifest.
            std::swap(manifest, m);
            const std::string p = write_manifest(key4096());
            // The same manifest from root-only folders loads.
            EXPECT_NO_THROW(daemon_impl::load_package(p));
            v.change();
            // A refused source is reported with the same text as a missing file.
            EXPECT_EQ(error_text([&] { daemon_impl::load_package(p); }), "file does not exist (line:130)");
            std::swap(manifest, m);
        }
    }
    // A link anywhere on the way is refused without a hash, followed with one.
    fs::create_directory_symlink(open_dir, src_root + "/linked");
    ::chmod(open_dir.c_str(), 0755);
    ASSERT_EQ(::chown(open_dir.c_str(), 0, 0), 0);
    // write_manifest defaults to src_root, so path still names the rewritten manifest.
    manifest.parse(R"({"files": ["linked/f.txt"], "commands": {"c": {"binary": "f.txt"}}})");
    write_manifest(key4096());
    // Unhashed, the linked file is refused; with a hash, the link is followed and the bytes are
    // checked in memory.
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "file does not exist (line:130)");
    manifest.parse(R"({"files": [{"src": "linked/f.txt", "hash": ")" + hash_of("F") +
                   R"("}], "commands": {"c": {"binary": "f.txt"}}})");
    write_manifest(key4096());
    EXPECT_NO_THROW(daemon_impl::load_package(path));
}

// Nothing but a regular file is opened: a FIFO would hold the reader for
// good (and a manifest may be swapped for one after the install's path check),
// a device may act on being opened.
TEST_F(PackageInstall, OnlyRegularFilesAreOpened) {
    const std::string fifo = "/opt/kavu_daemon/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int64_t begin = pelk::tick_ms();
    // A FIFO given as the manifest itself fails at once, with the same text as a missing or
    // oversized manifest.
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(fifo); }), "daemon file missing or too big (line:90)");
    const std::string folder = src_root + "/odd";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0644), 0);
    fs::create_symlink(folder + "/fifo", folder + "/to_fifo");
    fs::create_symlink("/dev/null", folder + "/to_device");
    for (const char* name : {"fifo", "to_fifo", "to_device"}) {
        // hash_of("") matches the empty bytes that /dev/null or an unwritten FIFO would yield, so
        // only the file-type check can refuse these entries.
        manifest.parse(R"({"files": [{"src": "odd/)" + std::string(name) + R"(", "hash": ")" + hash_of("") +
                       R"("}], "commands": {"c": {"binary": "x"}}})");
        const std::string path = write_manifest(key4096());
        EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "file does not exist (line:130)") << name;
    }
    // An open that waited on a FIFO with no writer would exceed this bound.
    EXPECT_LT(pelk::tick_ms() - begin, 10000);
}

TEST_F(PackageInstall, DestinationNamingAndDuplicates) {
    put(src_root + "/other/readme.txt", "other");
    // "other/readme.txt" sent to "data" lands on data/readme.txt, the destination of the first
    // entry. bin/tool is installed twice, under x/y and under ".", and everything goes below the
    // "root" prepend.
    manifest.parse(R"({"files": [
          "data/readme.txt",
          {"src": "other/readme.txt", "dst": "data"},
          {"src": "bin/tool", "dst": "x/y"},
          {"src": "bin/tool", "hash": ")" + hash_of(tool_bytes) + R"(", "dst": "."}],
        "commands": {"c": {"binary": "tool"}}, "files_destination_prepend": "root"})");
    const std::string path = write_manifest(key4096());
    auto pkg = daemon_impl::load_package(path);
    // The clashing destination is found while loading, logged and skipped.
    EXPECT_TRUE(logged("installer: skip file " + src_root + "/other/readme.txt"));
    pkg->write();
    const std::string root = pkg->folder() + "/root";
    EXPECT_EQ(test_support::file_bytes(root + "/data/readme.txt"), "read me");  // the first unhashed entry wins
    EXPECT_EQ(test_support::file_bytes(root + "/x/y/tool"), tool_bytes);
    // A "." destination puts the file directly under the prepend folder.
    EXPECT_EQ(test_support::file_bytes(root + "/./tool"), tool_bytes);

    // Given or derived from "src", and the file's own name.
    for (const char* bad : {R"({"src": "bin/tool", "dst": "../x"})", R"({"src": "bin/tool", "dst": "/x"})",
                            R"({"src": "bin/tool", "dst": "a/../../x"})", R"("bin/../../x/tool")",
                            R"({"src": "/bin/tool"})", R"({"src": "bin/..", "dst": "x"})", R"({"src": "b*/.."})",
                            R"({"src": "bin/."})"}) {
        manifest.parse(R"({"files": [)" + std::string(bad) + R"(], "commands": {"c": {"binary": "tool"}}})");
        write_manifest(key4096());
        EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "invalid destination (line:240)") << bad;
    }
    // The destination prepend is checked the same way.
    manifest.parse(R"({"files": ["bin/tool"], "commands": {"c": {"binary": "tool"}},
                      "files_destination_prepend": "../elsewhere"})");
    write_manifest(key4096());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "invalid destination (line:240)");
    // An empty source gets its own error, not the destination error.
    manifest.parse(R"({"files": [{"src": ""}], "commands": {"c": {"binary": "tool"}}})");
    write_manifest(key4096());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "file is missing (line:232)");
    // A hash turns "*" into a plain name.
    manifest.parse(R"({"files": [{"src": "assets/*", "hash": ")" + hash_of("A") +
                   R"("}], "commands": {"c": {"binary": "tool"}}})");
    write_manifest(key4096());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "file does not exist (line:130)");
}

// A matched name is only ever itself: names made of pattern characters are
// neither listed again nor taken for other names. The installed tree is
// checked against a plain walk of a random source tree.
TEST_F(PackageInstall, PatternMatchesAreTakenAsTheirOwnNames) {
    // Pattern characters, a backslash, a dot-name and "**": files with these names must be matched
    // as themselves.
    const std::vector<std::string> names = {"*", "a", "?", "[a]", "\\", "b*c", "[!a]", ".hidden", "a\\*", "**"};
    const std::string tree = src_root + "/tree";
    std::map<std::string, std::string> expected;  // installed name -> bytes
    // The fixed seed makes the random tree the same on every run.
    std::mt19937 rng(59);
    // For each name, one of four choices: write a file whose bytes are its path plus a random
    // number (so unique), make a folder and recurse up to depth 4, or leave the name absent.
    // under_dot is passed down so files below a dot-folder are not expected either.
    std::function<void(const std::string&, int, bool)> grow = [&](const std::string& rel, int depth, bool hidden) {
        for (const std::string& name : names) {
            const std::string path = rel + "/" + name;
            const bool under_dot = hidden || name[0] == '.';
            switch (rng() % 4) {
            case 0: {
                const std::string bytes = path + std::to_string(rng());
                put(tree + path, bytes);
                // "*" passes over names that start with ".".
                if (!under_dot) expected["tree" + path] = bytes;
                break;
            }
            case 1:
                if (depth < 4) {
                    fs::create_directories(tree + path);
                    grow(path, depth + 1, under_dot);
                }
                break;
            default:
                break;
            }
        }
    };
    fs::create_directories(tree);
    grow("", 0, false);
    // Makes sure the random tree is large enough to mean something.
    ASSERT_GT(expected.size(), 20u);
    // Folders named "*" and "a" in each, 11 deep: listed again at every
    // level, this took about a day.
    std::function<void(const std::string&, int)> stars = [&](const std::string& rel, int depth) {
        if (depth == 0) {
            if (rel.find("/a") == std::string::npos) {
                put(tree + rel + "/f", "deep");
                expected["tree" + rel + "/f"] = "deep";
            }
            return;
        }
        for (const char* name : {"/*", "/a"}) {
            fs::create_directories(tree + rel + name);
            stars(rel + name, depth - 1);
        }
    };
    stars("/stars", 11);
    manifest.parse(R"({"files": [{"src": "tree/*"}], "commands": {"c": {"binary": "x"}}})");
    const std::string path = write_manifest(key4096());
    {
        std::lock_guard lock(lines_mutex);
        lines.clear();
    }
    // Loading must finish within 20 s even with the 11-level "*" tree.
    const int64_t begin = pelk::tick_ms();
    auto pkg = daemon_impl::load_package(path);
    EXPECT_LT(pelk::tick_ms() - begin, 20000);
    // Counting "read file" lines shows each expected file was read exactly once, with none read
    // twice and none extra.
    size_t reads = 0;
    {
        std::lock_guard lock(lines_mutex);
        for (const std::string& l : lines) reads += l.rfind("installer: read file ", 0) == 0;
    }
    EXPECT_EQ(reads, expected.size());
    pkg->write();
    std::map<std::string, std::string> installed;
    // Walks the installed folder, leaving out the installed manifest, so the map matches the
    // expected source files exactly.
    for (const auto& e : fs::recursive_directory_iterator(pkg->folder())) {
        const std::string name = fs::relative(e.path(), pkg->folder()).string();
        if (e.is_regular_file() && name != "kavu_daemon.json") installed[name] = test_support::file_bytes(e.path());
    }
    EXPECT_EQ(installed, expected);
}

// A pattern's folder is listed only when every folder from "/" down to it
// is root-only and no link leads there; a missing one matches nothing.
TEST_F(PackageInstall, PatternFoldersOnlyAlongRootOnlyFolders) {
    // linked points to an empty folder, open is writable by all and theirs belongs to uid 1000.
    // Nothing named nothere exists.
    fs::create_directories("/opt/kavu_daemon/empty");
    fs::create_directory_symlink("/opt/kavu_daemon/empty", src_root + "/linked");
    fs::create_directories(src_root + "/open");
    ::chmod((src_root + "/open").c_str(), 0777);
    fs::create_directories(src_root + "/theirs");
    ASSERT_EQ(::chown((src_root + "/theirs").c_str(), 1000, 1000), 0);
    // "no exception" is the answer for a load that threw nothing: a missing folder just matches
    // nothing. The "deeper" cases fail even though they do not exist, because the check meets the
    // refused folder on the way.
    const std::pair<const char*, const char*> cases[] = {
        {"nothere/*", "no exception"},
        {"nothere/deeper/*", "no exception"},
        {"linked/*", "file does not exist (line:130)"},
        {"linked/deeper/*", "file does not exist (line:130)"},
        {"open/*", "file does not exist (line:130)"},
        {"open/deeper/*", "file does not exist (line:130)"},
        {"theirs/*", "file does not exist (line:130)"},
    };
    for (const auto& [src, answer] : cases) {
        manifest.parse(R"({"files": [{"src": ")" + std::string(src) + R"("}], "commands": {"c": {"binary": "x"}}})");
        const std::string path = write_manifest(key4096());
        EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), answer) << src;
    }
}

// The prepend resolves against the manifest's folder: from /a/b, "../../d/e" gives /d/e and ""
// leaves /a/b.
TEST_F(PackageInstall, SourcePrepend) {
    element m;
    const std::pair<const char*, const char*> cases[] = {
        {"", "/a/b"}, {"..", "/a"}, {"../c", "/a/c"}, {"../../d/e", "/d/e"}, {"sub", "/a/b/sub"}};
    for (const auto& [prepend, folder] : cases) {
        m.parse(std::string(R"({"files_source_prepend": ")") + prepend + "\"}");
        EXPECT_EQ(daemon_impl::source_folder("/a/b/kavu_daemon.json", m), folder) << prepend;
    }
}

// The limit is on the package total: one file exactly at the limit loads, one more byte in another
// file fails, and a single file one byte over is refused as missing.
TEST_F(PackageInstall, SizeLimits) {
    const std::string big = src_root + "/big.bin";
    fs::create_directories(src_root);
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, daemon_impl::package_size_limit);
    put(src_root + "/one.bin", "1");
    manifest.parse(R"({"files": ["big.bin"], "commands": {"c": {"binary": "big.bin"}}})");
    const std::string path = write_manifest(key4096());
    EXPECT_NO_THROW(daemon_impl::load_package(path));
    manifest.parse(R"({"files": ["big.bin", "one.bin"], "commands": {"c": {"binary": "big.bin"}}})");
    write_manifest(key4096());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "package size is too big (line:136)");
    fs::resize_file(big, daemon_impl::package_size_limit + 1);
    manifest.parse(R"({"files": ["big.bin"], "commands": {"c": {"binary": "big.bin"}}})");
    write_manifest(key4096());
    EXPECT_EQ(error_text([&] { daemon_impl::load_package(path); }), "file does not exist (line:130)");
}

// A folder for this package id is left behind with a leftover file but no manifest.
TEST_F(PackageInstall, StaleFolderByFlag) {
    const std::string path = write_manifest(key4096());
    const std::string folder = "/opt/kavu_daemon/packages/" + md5_hex(signature_bytes());
    put(folder + "/leftover", "x");
    // With the flag off, the folder alone counts as installed: nothing is written and no manifest
    // appears.
    flag::testing::pin(update_flag, false);
    lines.clear();
    daemon_impl::load_package(path)->write();
    EXPECT_TRUE(logged("installer: already installed"));
    EXPECT_FALSE(fs::exists(folder + "/kavu_daemon.json"));

    // With the flag on, the folder is reinstalled: the leftover is gone, the manifest is written
    // and only one entry stays in packages.
    flag::testing::pin(update_flag, true);
    lines.clear();
    daemon_impl::load_package(path)->write();
    EXPECT_TRUE(logged("installer: pkg already on disk"));
    EXPECT_FALSE(fs::exists(folder + "/leftover"));
    EXPECT_TRUE(fs::exists(folder + "/kavu_daemon.json"));
    // The moved-aside copy is gone too.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/opt/kavu_daemon/packages")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(PackageInstall, SetupCommandFailures) {
    struct setup_case {
        std::string prepare;
        std::string error;
    };
    // The three set-up failures are: no binary, a binary without the exec bit (readme is 0644),
    // and an absolute binary outside the package.
    const std::vector<setup_case> cases = {
        {R"([{"args": ["a"]}])", "cannot setup package (line:356)"},
        {R"([{"binary": "data/readme.txt"}])", "cannot setup package (line:361)"},
        {R"([{"binary": "/bin/true"}])", "cannot setup package (line:361)"},
    };
    for (const bool update : {false, true}) {
        flag::testing::pin(update_flag, update);
        for (const auto& c : cases) {
            element prepare;
            prepare.parse(c.prepare);
            // Replaces the set-up list, then re-signs so loading still passes and only write
            // fails.
            manifest.get_or_create("prepare") = prepare;
            const std::string path = write_manifest(key4096());
            auto pkg = daemon_impl::load_package(path);
            EXPECT_EQ(error_text([&] { pkg->write(); }), c.error) << c.prepare;
            EXPECT_TRUE(logged("installer: package install failed"));
            // With the update flag the partial folder is removed.
            EXPECT_EQ(fs::exists(pkg->folder()), !update);
            // Clearing packages lets each case start with no folder.
            fs::remove_all("/opt/kavu_daemon/packages");
        }
    }
}

TEST_F(PackageInstall, SetupTimeoutSetting) {
    flag::testing::pin(update_flag, false);
    // With the flag off the time-out is 10 s whatever the setting says.
    EXPECT_EQ(daemon_impl::setup_timeout_s(), 10);
    flag::testing::pin(update_flag, true);
    // With the flag on: empty gives 180, values above 600 are capped ("900" → 600), and 0,
    // negatives or non-numbers give 10. Leading spaces are accepted ("  42" → 42).
    const std::pair<const char*, int64_t> cases[] = {{"", 180},  {"30", 30},   {"900", 600}, {"0", 10},
                                                     {"-5", 10}, {"abc", 10}, {"  42", 42}, {"600", 600}};
    for (const auto& [text, seconds] : cases) {
        set_root_config("launch\\daemon_install_timeout", text);
        EXPECT_EQ(daemon_impl::setup_timeout_s(), seconds) << text;
    }
    // A set-up command beyond its time-out fails the write.
    set_root_config("launch\\daemon_install_timeout", "1");
    const std::string slow = "#!/bin/sh\nsleep 5\n";
    put(src_root + "/bin/setup.sh", slow, 0755);
    // files[1] is bin/setup.sh; its hash is updated so loading passes and only the set-up step
    // fails.
    manifest.get_or_create("files[1].hash").set_string() = hash_of(slow);
    const std::string path = write_manifest(key4096());
    EXPECT_NE(error_text([&] { daemon_impl::load_package(path)->write(); }), "no exception");
}

TEST_F(PackageInstall, InstalledManifestFunctions) {
    // The manifest path is packages/<id>/kavu_daemon.json.
    EXPECT_EQ(daemon_impl::package_manifest_path("abc"), "/opt/kavu_daemon/packages/abc/kavu_daemon.json");
    EXPECT_FALSE(daemon_impl::package_manifest_present("abc"));
    put("/opt/kavu_daemon/packages/abc/kavu_daemon.json", "[1]");
    EXPECT_TRUE(daemon_impl::package_manifest_present("abc"));
    // An id containing ".." is refused, though here it would resolve to the same file.
    EXPECT_FALSE(daemon_impl::package_manifest_present("../packages/abc"));
    element out;
    out.parse(R"({"keep": "me"})");
    // "[1]" is not an object, so out keeps its earlier value.
    daemon_impl::read_package_manifest("abc", out);  // not an object: unchanged
    EXPECT_EQ(out.to_javascript_string(), R"({"keep":"me"})");
    // A missing manifest throws while loading, before remove is reached.
    EXPECT_EQ(error_text([&] { daemon_impl::load_package("/opt/kavu_daemon/none.json")->remove(); }),
              "daemon file missing or too big (line:90)");
}

} // namespace
