#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "plugins/file_transfer/src/sync_list.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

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

    ft::sync_lists lists;
    EXPECT_EQ(ft::parse_sync_record(lists.sync_record_for(one + "/x.txt")).modification_time, 100);
    EXPECT_EQ(ft::parse_sync_record(lists.sync_record_for(two + "/y.txt")).size, 4u);
    EXPECT_TRUE(lists.sync_record_for(one + "/y.txt").empty());
    EXPECT_TRUE(lists.sync_record_for(two + "/x.txt").empty());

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
    EXPECT_TRUE(ft::sync_lists().sync_record_for((dir / "a").string()).empty());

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

// Only a regular file at the list's own path is a list: a FIFO is not
// waited on, a link is not followed, for reading and for writing alike.
TEST(sync_lists, a_list_path_that_holds_no_regular_file_is_neither_read_nor_written_through) {
    test_support::temp_dir tmp;
    const std::string dir = tmp.path().string(), list_path = dir + "/.file.sync.dat";
    const std::string outside = dir + "/elsewhere", outside_fifo = dir + "/fifo";
    std::string error;
    ASSERT_TRUE(ft::store_sync_list(outside, {{"f", ft::build_sync_record({0, 0, 1, 1})}}, error)) << error;
    const std::string outside_bytes = pelk::read_file(outside);
    ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
    struct row {
        const char* what;
        std::function<void()> make;
    };
    for (const row& r : {
             row{"fifo", [&] { ASSERT_EQ(::mkfifo(list_path.c_str(), 0600), 0); }},
             row{"link to a list", [&] { std::filesystem::create_symlink(outside, list_path); }},
             row{"link to a fifo", [&] { std::filesystem::create_symlink(outside_fifo, list_path); }},
             row{"folder", [&] { std::filesystem::create_directory(list_path); }},
         }) {
        std::filesystem::remove_all(list_path);
        r.make();
        EXPECT_TRUE(ft::load_sync_list(list_path).empty()) << r.what;
        ft::sync_lists lists;
        EXPECT_TRUE(lists.sync_record_for(dir + "/f").empty()) << r.what;
        lists.write_sync_record(dir + "/g", ft::build_sync_record({0, 0, 2, 2}));
        lists.flush();
        if (std::string(r.what) == "folder") {
            EXPECT_TRUE(std::filesystem::is_directory(list_path)) << r.what;
        } else {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(list_path))) << r.what;
            EXPECT_EQ(ft::load_sync_list(list_path).size(), 1u) << r.what;
        }
        EXPECT_EQ(pelk::read_file(outside), outside_bytes) << r.what;
        EXPECT_TRUE(std::filesystem::is_fifo(outside_fifo)) << r.what;
    }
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
        ft::sync_lists lists;
        EXPECT_EQ(ft::check_sync_status(target, ft::build_sync_record(r.header), same_kind, done, lists), r.status)
            << r.what;
        EXPECT_EQ(same_kind, r.same_kind) << r.what;
        EXPECT_EQ(done, r.status == ft::sync_identical ? 15 : 10) << r.what;
    }
    // A header without its sync fields cannot be judged: the local file is kept.
    bool same_kind = false;
    int64_t done = 0;
    ft::sync_lists lists;
    EXPECT_EQ(ft::check_sync_status(target, netbuf(), same_kind, done, lists), ft::sync_backup);
}

// One transfer's lists on a clock of the test's: read once, written at most
// once a second per folder, when a file of another folder is recorded, and
// on flush; a record that changes nothing writes nothing.
TEST(sync_lists, written_once_a_second_on_leaving_a_folder_and_at_the_end) {
    test_support::temp_dir tmp;
    const std::string a = tmp.path().string() + "/a", b = tmp.path().string() + "/b";
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    const std::string a_list = a + "/.file.sync.dat", b_list = b + "/.file.sync.dat";
    std::string error;
    ASSERT_TRUE(ft::store_sync_list(a_list, {{"old", ft::build_sync_record({0, 0, 1, 1})}}, error)) << error;
    int64_t now = 0;
    ft::sync_lists lists({}, [&] { return now; });
    auto names = [](const std::string& list_path) {
        std::vector<std::string> out;
        for (const auto& [name, record] : ft::load_sync_list(list_path)) out.push_back(name);
        return out;
    };
    const netbuf r1 = ft::build_sync_record({0, 0, 100, 5}), r2 = ft::build_sync_record({0, 0, 200, 6});

    EXPECT_EQ(ft::parse_sync_record(lists.sync_record_for(a + "/old")).size, 1u);
    lists.write_sync_record(a + "/x", r1);
    now = 999;
    lists.write_sync_record(a + "/y", r1);
    EXPECT_EQ(lists.writes(), 0);
    EXPECT_EQ(names(a_list), (std::vector<std::string>{"old"}));
    now = 1000;  // a second since the list was read
    lists.write_sync_record(a + "/z", r1);
    EXPECT_EQ(lists.writes(), 1);
    EXPECT_EQ(names(a_list), (std::vector<std::string>{"old", "x", "y", "z"}));

    // Lookups come from memory: the file is not read again.
    ASSERT_TRUE(ft::store_sync_list(a_list, {}, error));
    EXPECT_EQ(ft::parse_sync_record(lists.sync_record_for(a + "/x")).modification_time, 100);

    // The same record again changes nothing and writes nothing.
    now = 5000;
    lists.write_sync_record(a + "/x", r1);
    lists.flush();
    EXPECT_EQ(lists.writes(), 1);

    // A file of another folder: the one left is written at once, the first
    // time; within its second it waits, and its time comes with any record.
    lists.write_sync_record(a + "/x", r2);
    lists.write_sync_record(b + "/p", r1);
    EXPECT_EQ(lists.writes(), 2);
    EXPECT_FALSE(std::filesystem::exists(b_list));
    now = 5500;
    lists.write_sync_record(a + "/y", r2);
    lists.write_sync_record(b + "/q", r1);
    EXPECT_EQ(lists.writes(), 3);  // b, never written yet; a waits
    now = 6000;
    lists.write_sync_record(b + "/r", r1);
    EXPECT_EQ(lists.writes(), 4);  // a's second is up; b's is not
    EXPECT_EQ(ft::parse_sync_record(ft::load_sync_list(a_list).at("y")).size, 6u);
    lists.flush();
    EXPECT_EQ(lists.writes(), 5);
    EXPECT_EQ(names(b_list), (std::vector<std::string>{"p", "q", "r"}));
    lists.flush();
    EXPECT_EQ(lists.writes(), 5);
}

// Another transfer into the same folder writes its list meanwhile: its
// records stay, with this one's over them, as when every file rewrote the
// list.
TEST(sync_lists, a_write_keeps_what_another_writer_added) {
    test_support::temp_dir tmp;
    const std::string dir = tmp.path().string(), list_path = dir + "/.file.sync.dat";
    std::string error;
    ASSERT_TRUE(ft::store_sync_list(list_path, {{"mine", ft::build_sync_record({0, 0, 1, 1})}}, error));
    {
        ft::sync_lists lists;
        lists.write_sync_record(dir + "/both", ft::build_sync_record({0, 0, 2, 2}));
        ASSERT_TRUE(ft::store_sync_list(list_path,
                                        {{"both", ft::build_sync_record({0, 0, 3, 3})},
                                         {"theirs", ft::build_sync_record({0, 0, 4, 4})}},
                                        error));
    }  // the end writes
    const ft::sync_list list = ft::load_sync_list(list_path);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(ft::parse_sync_record(list.at("both")).size, 2u);
    EXPECT_EQ(ft::parse_sync_record(list.at("mine")).size, 1u);
    EXPECT_EQ(ft::parse_sync_record(list.at("theirs")).size, 4u);
}

TEST(sync_lists, a_list_that_cannot_be_written_is_reported_and_tried_again) {
    test_support::temp_dir tmp;
    const std::string dir = (tmp.path() / "gone").string();
    std::filesystem::create_directory(dir);
    std::vector<std::string> failures;
    ft::sync_lists lists([&](const std::string& target, const std::string& error) {
        failures.push_back(target + ": " + error);
    });
    lists.write_sync_record(dir + "/f", ft::build_sync_record({0, 0, 1, 1}));
    std::filesystem::remove(dir);
    lists.flush();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], dir + "/f: :2 (No such file or directory) function=open file=" + dir + "/.file.sync.dat");
    std::filesystem::create_directory(dir);
    lists.flush();
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(ft::load_sync_list(dir + "/.file.sync.dat").size(), 1u);
}

// Stopped half way through its write, the list still reads as it was.
TEST(sync_lists, a_reader_sees_the_old_list_while_the_new_one_is_written) {
    test_support::temp_dir tmp;
    static std::string list_path, seen;
    list_path = (tmp.path() / ".file.sync.dat").string();
    ft::sync_list big;
    for (int i = 0; i < 1000; ++i) big["file" + std::to_string(i)] = ft::build_sync_record({0, 0, i, 1});
    std::string error;
    ASSERT_TRUE(ft::store_sync_list(list_path, {{"old", ft::build_sync_record({0, 0, 1, 1})}}, error));
    const std::string before = pelk::read_file(list_path);
    ft::detail::set_sync_list_write_hook([](const std::string& path) {
        EXPECT_EQ(path, list_path);
        seen = pelk::read_file(list_path);
    });
    const bool stored = ft::store_sync_list(list_path, big, error);
    ft::detail::set_sync_list_write_hook(nullptr);
    ASSERT_TRUE(stored) << error;
    EXPECT_TRUE(seen == before) << "read " << seen.size() << " bytes, " << before.size() << " before";
    EXPECT_EQ(ft::load_sync_list(list_path).size(), 1000u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

} // namespace

namespace {

int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// 4 million names of four letters, each with an empty record but the last:
// a list of 28 MB such as anyone who may write the folder can plant.
std::string list_of_short_names(int count, std::string& last_name) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(count) * 7 + 64);
    const char* letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < count; ++i) {
        std::string name(4, '0');
        for (int k = 3, v = i; k >= 0; --k, v /= 62) name[static_cast<size_t>(k)] = letters[v % 62];
        pelk::packet_push_string(bytes, name);
        if (i + 1 < count) {
            bytes += '\0';  // an empty block
        } else {
            const std::string record = bytes_of(ft::build_sync_record({0, 0, 1234, 5}));
            bytes += record;
            pelk::packet_push_int32(bytes, static_cast<int32_t>(record.size()));
            last_name = name;
        }
    }
    pelk::packet_push_uint64(bytes, static_cast<uint64_t>(count));
    return bytes;
}

} // namespace

// What a loaded list holds stays a small multiple of its file, whatever the
// names: not a node, a string and a buffer per name.
TEST(sync_lists, a_list_of_millions_of_short_names_stays_near_its_file_size) {
    test_support::temp_dir tmp;
    std::string last;
    const std::string bytes = list_of_short_names(4000000, last);
    const std::string list_path = (tmp.path() / ".file.sync.dat").string();
    pelk::write_file(list_path, bytes);
    const int64_t file_size = static_cast<int64_t>(bytes.size());
    ASSERT_GT(file_size, 27000000);

    const int64_t before = resident_bytes();
    ft::sync_lists lists;
    EXPECT_EQ(ft::parse_sync_record(lists.sync_record_for(tmp.path().string() + "/" + last)).modification_time, 1234);
    EXPECT_TRUE(lists.sync_record_for(tmp.path().string() + "/0000").empty());
    EXPECT_TRUE(lists.sync_record_for(tmp.path().string() + "/zzzz").empty());
    const int64_t grown = resident_bytes() - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The file's bytes and four bytes a name, with room to spare.
    EXPECT_LT(grown, 3 * file_size) << "resident growth, bytes";
#endif
    std::cout << "file " << file_size << " bytes, resident growth " << grown << " bytes\n";
    // What the list itself holds: the file and four bytes a name.
    ft::sync_lists::file_identity seen;
    const ft::loaded_sync_list loaded = ft::sync_lists::load(list_path, seen);
    EXPECT_EQ(loaded.size(), 4000000u);
    EXPECT_LE(loaded.memory(), static_cast<size_t>(file_size) + 4 * 4000000 + 64);
}

namespace {

// The list as the value stack reads it, popped entry by entry into a map:
// the plain model of what a list holds.
std::optional<ft::sync_list> popped_list(std::string bytes) {
    netbuf packet(bytes);
    try {
        uint64_t count = 0;
        pelk::netbuf_pop_size(packet, count);
        ft::sync_list list;
        for (uint64_t i = 0; i < count; ++i) {
            netbuf record;
            std::string name;
            pelk::netbuf_pop_netbuf(packet, record);
            pelk::netbuf_pop_string(packet, name);
            list.emplace(std::move(name), std::move(record));
        }
        if (!packet.empty()) return std::nullopt;
        return list;
    } catch (const pelk::exception&) {
        return std::nullopt;
    }
}

std::map<std::string, std::string> as_strings(const ft::sync_list& list) {
    std::map<std::string, std::string> out;
    for (const auto& [name, record] : list) out[name] = netbuf(record).to_string();
    return out;
}

// Entries in any order, names from a few letters (so some come twice),
// records of any bytes; now and then a byte changed or the end cut off.
std::string random_list_bytes(std::mt19937& rng) {
    std::string bytes;
    const int entries = static_cast<int>(rng() % 200);
    for (int i = 0; i < entries; ++i) {
        std::string name(rng() % 4, 'a'), record(rng() % 12, '\0');
        for (char& c : name) c = "ab\xff"[rng() % 3];
        for (char& c : record) c = static_cast<char>(rng());
        pelk::packet_push_string(bytes, name);
        bytes += record;
        pelk::packet_push_int32(bytes, static_cast<int32_t>(record.size()));
    }
    pelk::packet_push_uint64(bytes, static_cast<uint64_t>(entries));
    switch (rng() % 6) {
    case 0: bytes[rng() % bytes.size()] = static_cast<char>(rng()); break;
    case 1: bytes.erase(0, rng() % bytes.size()); break;
    default: break;
    }
    return bytes;
}

} // namespace

// The compact form reads every list as popping it entry by entry does: the
// same entries, the first popped of a name kept, the same lists refused.
TEST(sync_list, compact_form_reads_as_the_value_stack_pops) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        std::mt19937 rng(seed);
        const std::string bytes = random_list_bytes(rng);
        const std::optional<ft::sync_list> model = popped_list(bytes);
        std::optional<ft::loaded_sync_list> loaded;
        try {
            loaded.emplace(bytes);
        } catch (const pelk::exception&) {
        }
        ASSERT_EQ(loaded.has_value(), model.has_value()) << "seed " << seed;
        if (!model) continue;
        ASSERT_EQ(loaded->size(), model->size()) << "seed " << seed;
        size_t i = 0;
        for (const auto& [name, record] : *model) {
            const ft::loaded_sync_list::entry e = loaded->at(i++);
            ASSERT_EQ(e.name, name) << "seed " << seed;
            ASSERT_EQ(e.record, netbuf(record).to_string()) << "seed " << seed;
            const auto found = loaded->find(name);
            ASSERT_TRUE(found && *found == e.record) << "seed " << seed;
        }
        EXPECT_FALSE(loaded->find("abab")) << "seed " << seed;  // longer than any name
        EXPECT_EQ(as_strings(ft::parse_sync_list(netbuf(bytes))), as_strings(*model)) << "seed " << seed;
    }
}

// One transfer's lists against a plain model: a list already there (in any
// order), records set and looked up, another writer's list meanwhile. Each
// lookup gives the transfer's own record, else the one read; the list
// written at the end holds every name, the transfer's records over the other
// writer's over the first list's.
TEST(sync_lists, records_against_a_plain_model) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        test_support::temp_dir tmp;
        const std::string dir = tmp.path().string(), list_path = dir + "/.file.sync.dat";
        std::string first = random_list_bytes(rng);
        std::optional<ft::sync_list> read = popped_list(first);
        if (!read) read.emplace();  // unreadable: empty
        pelk::write_file(list_path, first);
        std::map<std::string, std::string> model = as_strings(*read), ours;
        int64_t now = 0;
        ft::sync_lists lists({}, [&] { return now; });
        std::optional<std::map<std::string, std::string>> theirs;
        for (int step = 0; step < 100; ++step) {
            std::string name(1 + rng() % 3, 'a');
            for (char& c : name) c = "ab\xff"[rng() % 3];
            const std::string target = dir + "/" + name;
            if (rng() % 2) {
                netbuf header =
                    ft::build_sync_record({0, 0, static_cast<int64_t>(rng() % 5), static_cast<uint64_t>(rng() % 3)});
                lists.write_sync_record(target, header);
                // A record that changes nothing is not the transfer's own.
                const auto it = model.find(name);
                if (it == model.end() || it->second != header.to_string()) ours[name] = header.to_string();
                model[name] = header.to_string();
            } else {
                const auto it = model.find(name);
                ASSERT_EQ(lists.sync_record_for(target).to_string(), it == model.end() ? "" : it->second)
                    << "seed " << seed << " step " << step;
            }
            if (step == 50 && rng() % 2) {
                // Another transfer writes the list; seen at the next write.
                ft::sync_list other;
                for (int i = 0; i < 20; ++i)
                    other[std::string(1 + rng() % 3, "ab"[rng() % 2])] = ft::build_sync_record({0, 0, 9, 9});
                std::string error;
                now += 500;  // not within the transfer's last write
                ASSERT_TRUE(ft::store_sync_list(list_path, other, error)) << error;
                theirs = as_strings(other);
            }
        }
        lists.flush();
        std::map<std::string, std::string> expected = model;
        if (theirs)
            for (const auto& [name, record] : *theirs)
                if (!ours.count(name)) expected[name] = record;
        EXPECT_EQ(as_strings(ft::load_sync_list(list_path)), expected) << "seed " << seed;
    }
}
