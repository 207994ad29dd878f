#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <string>

namespace {

using namespace std::string_literals;

std::string bytes_of(netbuf nb) { return nb.to_string(); }

// Integer fields are value bytes, least significant first, then a count
// byte (0x80 added when negative); strings and blocks are bytes then length.
TEST(sync_list, record_bytes_in_push_order) {
    const ft::sync_fields f{1, 0, 0x0102, 5};
    EXPECT_EQ(bytes_of(ft::build_sync_record(f)), "\x01\x01"s + "\x00"s + "\x02\x01\x02"s + "\x05\x01"s);

    const ft::sync_fields back = ft::parse_sync_record(netbuf("\x01\x01\x00\x02\x01\x02\x05\x01"s));
    EXPECT_EQ(back.directory, 1);
    EXPECT_EQ(back.change_time, 0);
    EXPECT_EQ(back.modification_time, 0x0102);
    EXPECT_EQ(back.size, 5u);

    // Header fields in front of the sync fields stay unread; the record
    // itself is left as it was.
    const netbuf longer("tail\x04\x01\x81\x00\x01\x81\x07\x01"s);
    const ft::sync_fields g = ft::parse_sync_record(longer);
    EXPECT_EQ(g.directory, -1);
    EXPECT_EQ(g.modification_time, -1);
    EXPECT_EQ(g.size, 7u);
    EXPECT_EQ(netbuf(longer).size(), 12);

    EXPECT_THROW(ft::parse_sync_record(netbuf("\x00\x05\x01"s)), pelk::exception);
}

TEST(sync_list, written_in_ascending_byte_order_whatever_the_insertion_order) {
    ft::sync_list list;
    for (const std::string name : {"b.txt", "\xc3\xa9t\xc3\xa9", "a.txt", "B.txt"})
        list[name] = netbuf(std::string(1, name[0]));
    // Byte order: 'B' (0x42) < 'a' < 'b' < 0xc3.
    const std::string expected = "B.txt\x05\x01"s + "B\x01\x01"s + "a.txt\x05\x01"s + "a\x01\x01"s +
                                 "b.txt\x05\x01"s + "b\x01\x01"s + "\xc3\xa9t\xc3\xa9\x05\x01"s +
                                 "\xc3\x01\x01"s + "\x04\x01"s;
    EXPECT_EQ(bytes_of(ft::build_sync_list(list)), expected);
    EXPECT_EQ(bytes_of(ft::build_sync_list({})), "\x00"s);

    const ft::sync_list back = ft::parse_sync_list(netbuf(expected));
    ASSERT_EQ(back.size(), 4u);
    for (const auto& [name, record] : list) EXPECT_EQ(bytes_of(back.at(name)), bytes_of(record)) << name;
}

TEST(sync_list, a_name_seen_twice_keeps_the_entry_popped_first) {
    // Written "a"->"1", "a"->"2"; popping from the end meets "2" first.
    const std::string twice = "a\x01\x01"s + "1\x01\x01"s + "a\x01\x01"s + "2\x01\x01"s + "\x02\x01"s;
    const ft::sync_list list = ft::parse_sync_list(netbuf(twice));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(bytes_of(list.at("a")), "2");
}

TEST(sync_list, rejects_short_malformed_and_oversized_lists) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"count above the entries", "a\x01\x01"s + "1\x01\x01"s + "\x02\x01"s},
        {"record longer than the list", "a\x01\x01"s + "1\x05\x01"s + "\x01\x01"s},
        {"negative record length", "a\x01\x01"s + "1\x01\x81"s + "\x01\x01"s},
        {"name longer than what is left", "a\x09\x01"s + "1\x01\x01"s + "\x01\x01"s},
        {"count wider than 8 bytes", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x09"s},
        {"stray bytes before the first entry", "x"s + "a\x01\x01"s + "1\x01\x01"s + "\x01\x01"s},
        {"stray bytes with no entries", "x\x00"s},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ft::parse_sync_list(netbuf(c.bytes)), pelk::exception) << c.what;
    }
    netbuf huge;
    huge.append_string(std::string(ft::sync_list_max_bytes, '\0'));
    pelk::netbuf_push_uint32(huge, 0);
    EXPECT_THROW(ft::parse_sync_list(std::move(huge)), pelk::exception);
}

TEST(sync_list, list_sits_beside_its_files) {
    EXPECT_EQ(ft::sync_list_path("/dst/sub/report.pdf"), "/dst/sub/.file.sync.dat");
    EXPECT_EQ(ft::sync_list_path("/dst/sub/report.pdf"), "/dst/sub/.file.sync.dat");  // remembered
    EXPECT_EQ(ft::sync_list_path("/dst/other/report.pdf"), "/dst/other/.file.sync.dat");
}

TEST(sync_list, stored_lists_are_found_only_in_their_own_folder) {
    test_support::temp_dir dir;
    std::filesystem::create_directory(dir / "one");
    std::filesystem::create_directory(dir / "two");
    const std::string one = (dir / "one").string();
    const std::string two = (dir / "two").string();

    std::string error;
    ASSERT_TRUE(ft::store_sync_list(one + "/.file.sync.dat",
                                    {{"x.txt", ft::build_sync_record({0, 0, 100, 3})}}, error))
        << error;
    ASSERT_TRUE(ft::store_sync_list(two + "/.file.sync.dat",
                                    {{"y.txt", ft::build_sync_record({0, 0, 200, 4})}}, error))
        << error;
    // The file holds exactly the packet.
    EXPECT_EQ(pelk::read_file(one + "/.file.sync.dat"),
              "x.txt\x05\x01"s + "\x00\x00\x64\x01\x03\x01"s + "\x06\x01"s + "\x01\x01"s);

    EXPECT_EQ(ft::parse_sync_record(ft::sync_record_for(one + "/x.txt")).modification_time, 100);
    EXPECT_EQ(ft::parse_sync_record(ft::sync_record_for(two + "/y.txt")).size, 4u);
    EXPECT_TRUE(ft::sync_record_for(one + "/y.txt").empty());
    EXPECT_TRUE(ft::sync_record_for(two + "/x.txt").empty());

    // Storing replaces the whole list.
    ASSERT_TRUE(ft::store_sync_list(one + "/.file.sync.dat", {}, error));
    EXPECT_EQ(pelk::read_file(one + "/.file.sync.dat"), "\x00"s);
}

TEST(sync_list, unreadable_lists_count_as_empty) {
    test_support::temp_dir dir;
    const std::string list_path = (dir / ".file.sync.dat").string();
    EXPECT_TRUE(ft::load_sync_list(list_path).empty());  // missing

    pelk::write_file(list_path, "a\x01\x01"s + "1\x05\x01"s + "\x01\x01"s);
    EXPECT_TRUE(ft::load_sync_list(list_path).empty());
    EXPECT_TRUE(ft::sync_record_for((dir / "a").string()).empty());

    // A list spanning several read pieces comes back whole.
    ft::sync_list big;
    for (int i = 0; i < 2000; ++i) big["file" + std::to_string(i)] = ft::build_sync_record({0, 0, i, 1});
    std::string error;
    ASSERT_TRUE(ft::store_sync_list(list_path, big, error)) << error;
    ASSERT_GT(std::filesystem::file_size(list_path), 3 * 8192u);
    const ft::sync_list back = ft::load_sync_list(list_path);
    ASSERT_EQ(back.size(), big.size());
    EXPECT_EQ(ft::parse_sync_record(back.at("file1999")).modification_time, 1999);

    EXPECT_FALSE(ft::store_sync_list((dir / "missing" / ".file.sync.dat").string(), big, error));
    EXPECT_FALSE(error.empty());
}

// The local file "f" (5 bytes, modified at 1000) against a header and the
// record the list holds for it.
TEST(sync_list, status_of_a_local_file) {
    test_support::temp_dir tmp;
    const std::string dir = tmp.path().string(), target = dir + "/f";
    const std::optional<ft::sync_fields> none;
    struct row {
        const char* what;
        bool local;
        ft::sync_fields header;
        std::optional<ft::sync_fields> record;
        int status;
        bool same_kind;
    };
    const ft::sync_fields same{0, 77, 1000, 5}, newer{0, 77, 2000, 6}, touched{0, 77, 2000, 5};
    for (const row& r : {
             row{"missing", false, newer, none, ft::sync_overwrite, false},
             row{"identical", true, same, none, ft::sync_identical, true},
             row{"no record", true, newer, none, ft::sync_backup, false},
             row{"unchanged since the record", true, newer, ft::sync_fields{0, 0, 1000, 5}, ft::sync_overwrite, false},
             row{"record with a change time", true, newer, ft::sync_fields{0, 9, 1000, 5}, ft::sync_backup, false},
             row{"changed since the record", true, newer, ft::sync_fields{0, 0, 999, 5}, ft::sync_backup, false},
             row{"record of a folder", true, newer, ft::sync_fields{1, 0, 1000, 5}, ft::sync_backup, false},
             row{"same size, other time", true, touched, none, ft::sync_backup, true},
             row{"header is a folder", true, ft::sync_fields{1, 0, 1000, 5}, none, ft::sync_backup, false},
         }) {
        std::filesystem::remove_all(dir + "/f");
        std::filesystem::remove(dir + "/.file.sync.dat");
        if (r.local) {
            pelk::write_file(target, "12345");
            const struct timespec t[2] = {{1000, 0}, {1000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), t, 0), 0);
        }
        if (r.record) {
            std::string error;
            ASSERT_TRUE(ft::store_sync_list(dir + "/.file.sync.dat", {{"f", ft::build_sync_record(*r.record)}}, error));
        }
        bool same_kind = !r.same_kind;
        int64_t done = 10;
        EXPECT_EQ(ft::check_sync_status(target, ft::build_sync_record(r.header), same_kind, done), r.status) << r.what;
        EXPECT_EQ(same_kind, r.same_kind) << r.what;
        EXPECT_EQ(done, r.status == ft::sync_identical ? 15 : 10) << r.what;
    }
    // A header without its sync fields cannot be judged: the local file is kept.
    bool same_kind = false;
    int64_t done = 0;
    EXPECT_EQ(ft::check_sync_status(target, netbuf(), same_kind, done), ft::sync_backup);
}

// A record replaces the file's earlier one and keeps the others.
TEST(sync_list, records_are_written_per_name) {
    test_support::temp_dir tmp;
    const std::string dir = tmp.path().string();
    std::string error;
    ASSERT_TRUE(ft::write_sync_record(dir + "/b", ft::build_sync_record({0, 1, 2, 3}), error));
    ASSERT_TRUE(ft::write_sync_record(dir + "/a", ft::build_sync_record({0, 4, 5, 6}), error));
    ASSERT_TRUE(ft::write_sync_record(dir + "/b", ft::build_sync_record({0, 7, 8, 9}), error));
    const ft::sync_list list = ft::load_sync_list(dir + "/.file.sync.dat");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ft::parse_sync_record(list.at("a")).size, 6u);
    EXPECT_EQ(ft::parse_sync_record(list.at("b")).size, 9u);
    EXPECT_FALSE(ft::write_sync_record(dir + "/missing/c", ft::build_sync_record({}), error));
    EXPECT_FALSE(error.empty());
}

} // namespace
