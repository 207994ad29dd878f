/*
 * Checks small helpers of the file-transfer plug-in and its library, one test per helper.
 * element_to_bool is checked for which elements convert and to what. The file size and
 * modification time helpers are checked with their error text, then the backslash conversion.
 * glob_iterator must pass over matches deleted after the glob.
 */
#include "pelk/exception.h"
#include "pelk/fs.h"
#include "pelk/json.h"
#include "pelk/netbuf.h"
#include "plugins/file_transfer/src/element_bool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace {

// answer says whether the element converted, and value is what out holds afterwards. Only the
// exact text "true", held plainly or in a netbuf, and the integer 1 give true. "True", the text
// "1" and the integer 2 convert to false. An array does not convert and leaves out untouched.
TEST(element_to_bool, only_exact_true_and_one_are_true) {
    struct row {
        const char* name;
        veskjson::element e;
        bool answer, value;
    };
    std::vector<row> rows;
    auto text = [](const char* t) {
        veskjson::element e;
        e.set_string() = t;
        return e;
    };
    auto number = [](int64_t v) {
        veskjson::element e;
        e.set_int() = v;
        return e;
    };
    veskjson::element held;
    held.set_netbuf_string() = netbuf(std::string("true"));
    veskjson::element list;
    list.set_array();
    rows.push_back({"true", text("true"), true, true});
    rows.push_back({"True", text("True"), true, false});
    rows.push_back({"1 as text", text("1"), true, false});
    rows.push_back({"netbuf true", held, true, true});
    rows.push_back({"1", number(1), true, true});
    rows.push_back({"2", number(2), true, false});
    rows.push_back({"array", list, false, true});
    for (const auto& r : rows) {
        bool out = true;  // the sentinel shows an untouched value
        EXPECT_EQ(ft::element_to_bool(&r.e, out), r.answer) << r.name;
        EXPECT_EQ(out, r.value) << r.name;
    }
    bool out = true;
    // A null element fails and leaves out at its sentinel.
    EXPECT_FALSE(ft::element_to_bool(nullptr, out));
    EXPECT_TRUE(out);
}

TEST(file_helpers, size_time_and_slashes) {
    test_support::temp_dir dir;
    const std::string path = dir.path().string() + "/f";
    std::ofstream(path) << "12345";
    // The 99 shows that a successful call overwrites size.
    uint64_t size = 99;
    EXPECT_TRUE(pelk::try_file_size(path, size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(pelk::file_size(path), 5u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(pelk::file_mtime(path), static_cast<int64_t>(st.st_mtime));

    const std::string missing = dir.path().string() + "/missing";
    size = 99;
    EXPECT_FALSE(pelk::try_file_size(missing, size));
    // A failed call leaves size at 99.
    EXPECT_EQ(size, 99u);
    auto what = [](auto fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The throwing forms report exactly these texts.
    EXPECT_EQ(what([&] { (void)pelk::file_size(missing); }), ":Error in 'filesize'");
    EXPECT_EQ(what([&] { (void)pelk::file_mtime(missing); }), ":Error in 'file_mtime'");

    std::string text = "a\\b\\\\c/d";
    // Each backslash becomes one slash, so a doubled backslash gives a doubled slash.
    pelk::to_forward_slashes(text);
    EXPECT_EQ(text, "a/b//c/d");
}

TEST(glob_iterator, passes_over_matches_gone_since_the_glob) {
    test_support::temp_dir dir;
    const std::string base = dir.path().string();
    for (const char* name : {"a.txt", "b.txt", "c.txt", ".hidden.txt"}) std::ofstream(base + "/" + name) << name;
    // The pattern is matched here, before b.txt is removed. next_existing then skips the match
    // that is gone. ".hidden.txt" is not matched by "*". Each file written holds its
    // five-character name, hence the size of 5.
    pelk::glob_iterator matches(base + "/*.txt");
    std::remove((base + "/b.txt").c_str());
    std::vector<std::string> seen;
    while (const auto* entry = matches.next_existing()) {
        seen.push_back(entry->path);
        EXPECT_EQ(entry->st.st_size, 5);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{base + "/a.txt", base + "/c.txt"}));
    // Once exhausted, the iterator keeps answering nullptr.
    EXPECT_EQ(matches.next_existing(), nullptr);

    pelk::glob_iterator none(base + "/*.none");
    EXPECT_EQ(none.next_existing(), nullptr);
}

} // namespace
