// The file manager's directory listing on a temporary folder: pages, the six
// orders, the entry objects and the answers for other paths.

#include "plugins/file_transfer/src/dir_listing.h"
#include "tests/plugins/file_transfer/fake_bridge.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void set_mtime(const std::filesystem::path& p, time_t seconds) {
    // Sets both access and modification time to the given whole second. The ASSERT returns only
    // from this helper, not from the calling test.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void write_file(const std::filesystem::path& p, size_t size, time_t mtime) {
    // The temporary stream is destroyed, and so flushed and closed, before set_mtime runs. A later
    // write would otherwise move the modification time again.
    std::ofstream(p) << std::string(size, 'x');
    set_mtime(p, mtime);
}

veskjson::element args_of(const std::string& json) {
    veskjson::element e;
    e.parse(json);
    return e;
}

class listing_test : public ::testing::Test {
protected:
    // The names, sizes and times are picked so each order gives a different sequence. Mixed case
    // makes byte order, upper case first, differ from name order. The dangling link is there to
    // show that it is left out.
    void SetUp() override {
        std::filesystem::create_directory(dir / "Zeta");
        std::filesystem::create_directory(dir / "alpha");
        set_mtime(dir / "alpha", 500);
        set_mtime(dir / "Zeta", 600);
        write_file(dir / "Beta", 30, 3000);
        write_file(dir / "gamma", 10, 1000);
        // Sorted by its part after the backslash.
        write_file(dir / "x\\delta", 20, 2000);
        std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    }
    veskjson::element list(const std::string& extra, bool granted = true) {
        // "n" is set after parsing, so it replaces any "n" in extra. granted is passed straight
        // through as the permission argument.
        veskjson::element args = args_of("{" + extra + "}");
        args.get_or_create("n").set_string() = dir.path().string();
        return ft_file::list_request(bridge, args, granted);
    }
    // "t" and "n" of each entry: "d:alpha,f:Beta".
    static std::string names(const veskjson::element& result) {
        std::string out;
        const veskjson::element* page = result.find("f");
        // A response without an array under "f" gives "no page", so it fails visibly instead of
        // reading as an empty page.
        if (!page || !page->array_ptr()) return "no page";
        for (const auto& e : *page->array_ptr())
            out += (out.empty() ? "" : ",") + e.get_string_at("t") + ":" + e.get_string_at("n");
        return out;
    }

    test_support::temp_dir dir;
    ft_test::fake_bridge bridge;
};

TEST_F(listing_test, orders_and_pages) {
    struct row {
        const char* args;
        const char* want;
    };
    // Worked from the rows: by name the folders come first, alpha before Zeta, then files without
    // regard to case. With "c":2 and "o":1 that order skips alpha and returns Zeta and Beta. Both
    // "false" and "no" for "a" reverse the order, and an unknown "s" falls back to byte order.
    const row rows[] = {
        // No "s": the names' byte order, upper case first, kinds mixed.
        {R"("c":50)", "f:Beta,d:Zeta,d:alpha,f:gamma,f:x\\delta"},
        {R"("c":50,"s":"name")", "d:alpha,d:Zeta,f:Beta,f:x\\delta,f:gamma"},
        {R"("c":50,"s":"name","a":"false")", "f:gamma,f:x\\delta,f:Beta,d:Zeta,d:alpha"},
        {R"("c":50,"s":"modified")", "d:alpha,d:Zeta,f:gamma,f:x\\delta,f:Beta"},
        {R"("c":50,"s":"modified","a":"no")", "f:Beta,f:x\\delta,f:gamma,d:Zeta,d:alpha"},
        {R"("c":50,"s":"unknown")", "f:Beta,d:Zeta,d:alpha,f:gamma,f:x\\delta"},
        {R"("c":2,"o":1,"s":"name")", "d:Zeta,f:Beta"},
        // Without "c" nothing is returned, whatever else is asked.
        {R"("s":"name")", ""},
        {R"("c":0)", ""},
        {R"("c":5,"o":10)", ""},
        {R"("c":5,"o":-1)", ""},
        // Members of another kind count as missing.
        {R"("c":"5")", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        const veskjson::element result = list(r.args);
        EXPECT_EQ(names(result), r.want);
        // The total stays 5 even when the page is empty or "c" was refused: it counts the folder's
        // entries, not the page.
        EXPECT_EQ(result.find("c")->to_javascript_string(), "5");  // the broken link is not counted
        EXPECT_EQ(result.get_string_at("n"), dir.path().string());
    }
}

TEST_F(listing_test, size_orders_group_directories) {
    const auto up = list(R"("c":50,"s":"size")");
    // Ascending size puts the files at 10, 20 and 30 bytes after the folders. Only the file part
    // and the leading folder are checked.
    EXPECT_EQ(names(up).substr(names(up).find(",f:")), ",f:gamma,f:x\\delta,f:Beta");
    EXPECT_EQ(names(up).substr(0, 2), "d:");
    const auto down = list(R"("c":50,"s":"size","a":"false")");
    EXPECT_EQ(names(down).substr(0, names(down).find(",d:")), "f:Beta,f:x\\delta,f:gamma");
}

TEST_F(listing_test, entry_objects) {
    const auto result = list(R"("c":1)");
    // Members print in key order. "m_" holds the 3000 set by SetUp and "s" holds the 30 bytes
    // written.
    EXPECT_EQ((*result.find("f")->array_ptr())[0].to_javascript_string(), R"({"m_":3000,"n":"Beta","s":30,"t":"f"})");
    EXPECT_EQ(result.find("status")->to_javascript_string(), "200");
    EXPECT_EQ(result.get_string_at("delimiter"), "/");
}

TEST_F(listing_test, answers_for_other_paths) {
    const std::string d = dir.path().string();
    auto at = [&](const std::string& path) {
        veskjson::element args = args_of(R"({"c":50})");
        args.get_or_create("n").set_string() = path;
        return ft_file::list_request(bridge, args, true).to_javascript_string();
    };
    // A file path gives an empty page with "c" 0, yet still echoes the path with status 200. A
    // missing path gives 404 with neither "n" nor "delimiter".
    EXPECT_EQ(at(d + "/Beta"), R"({"c":0,"delimiter":"/","f":[],"n":")" + d + R"(/Beta","status":200})");
    EXPECT_EQ(at(d + "/nothing"), R"({"c":0,"f":[],"status":404})");
    // The trailing "/" lists the same and answers the normalised path.
    const auto slashed = ft_file::list_request(bridge, args_of(R"({"c":50,"n":")" + d + R"(/"})"), true);
    EXPECT_EQ(names(slashed), names(list(R"("c":50)")));
    EXPECT_EQ(slashed.get_string_at("n"), d);
    // No "n" lists the root.
    const auto root = ft_file::list_request(bridge, args_of("{}"), true);
    EXPECT_EQ(root.get_string_at("n"), "/");
    EXPECT_GT(*root.find("c")->int_ptr(), 0);

    // Without permission the answer is only a 403 status. An inactive user session gives 503 even
    // when permission is granted.
    EXPECT_EQ(list("", false).to_javascript_string(), R"({"status":403})");
    bridge.inactive = true;
    EXPECT_EQ(list("").to_javascript_string(), R"({"status":503})");
}

} // namespace
