#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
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

} // namespace
