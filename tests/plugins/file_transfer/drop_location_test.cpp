#include "pelk/fs.h"
#include "pelk/json.h"
#include "plugins/file_transfer/src/desktop_dir.h"
#include "tests/support/stand_in_state.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

struct stored {
    std::optional<std::string> text;  // none: nothing stored
    int32_t level;
    std::string want;  // "@desktop" for the desktop directory, else expanded as a path
};

TEST(drop_location, stored_destination_and_its_level_decide) {
    test_support::temp_dir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    const std::string desktop = home.path().string() + "/Desktop";
    // Worked from the cases: nothing stored, empty text, or "Desktop" at level 0 or 6 all give the
    // desktop folder. "Desktop" at level 7 is taken as a path and expanded. An absolute path is
    // used even at level 0.
    for (const stored& c : {stored{std::nullopt, 0, "@desktop"}, stored{"", 9, "@desktop"},
                           stored{"Desktop", 0, "@desktop"}, stored{"Desktop", 6, "@desktop"},
                           stored{"Desktop", 7, "Desktop"}, stored{"/srv/chosen", 0, "/srv/chosen"}}) {
        test_support::state_tree_node root;
        if (c.text) {
            veskjson::element value;
            value.set_string() = *c.text;
            root.child_node("").write_setting("file_transfer.destination", value, c.level);
        }
        const std::string want = c.want == "@desktop" ? desktop : pelk::expand_filename(c.want);
        EXPECT_EQ(ft::drop_location(&root), want) << c.text.value_or("<none>") << " at " << c.level;
    }
    setenv("HOME", saved.c_str(), 1);
}

TEST(drop_location, a_value_that_is_not_text_reads_as_empty) {
    test_support::temp_dir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    test_support::state_tree_node root;
    veskjson::element number;
    number.set_int() = 7;
    root.child_node("").write_setting("file_transfer.destination", number, 9);
    // A number stored at level 9 falls back to the desktop folder, just as empty text does.
    EXPECT_EQ(ft::drop_location(&root), home.path().string() + "/Desktop");
    setenv("HOME", saved.c_str(), 1);
}

} // namespace
