// The init data each side sends as soon as its socket exists.

#include "tests/plugins/desktop_channel/channel_fixture.h"

namespace channel_test {
namespace {

const char* const pointer_flag = "2022-11-01 VAVUVAZEV-6151 update whiteboard pointer";
const char* const driver_names_flag = "2024-03-29 VAVUVAZEV-6634 fix select KAVU desktop driver name";

// Builds the forwarded text expected for a "handles" announcement of one capability; the
// capability's own size goes into the byte right after its name, so "clipboard" writes 9 there,
// and the "handles" and "desktop" parts are fixed.
std::string handles(const std::string& capability) {
    return "fwd_cmd " + bytes({0x54}) + capability + bytes({static_cast<int>(capability.size()), 0x01}) + "handles" +
           bytes({0x07, 0x01}) + "desktop" + bytes({0x07, 0x01});
}

TEST(desktop_init_data, announcements_in_order_by_the_host_route) {
    // Runs the whole init sequence once with the pointer flag off and once with it on, since the
    // flag changes the expected list by exactly one announcement.
    for (bool pointer : {false, true}) {
        flag::testing::pin(pointer_flag, pointer);
        // Each pass builds a fresh connection after pinning, so the init data is produced under
        // that pass's flag value.
        connection c(10);
        std::vector<std::string> want{"module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2"};
        for (const char* cap : {"rfb_virtual", "req_control_f12", "unicode_keyboard", "can_handle_restart",
                                "req_show_control", "req_show_hi_color", "clipboard"})
            want.push_back(handles(cap));
        // With the flag on, "pointer_image" comes right after "clipboard" and before the driver
        // announcement; the vector is compared whole, so its order matters.
        if (pointer) want.push_back(handles("pointer_image"));
        // No driver schema: the count is 0.
        want.push_back("fwd_cmd " + bytes({0x00, 0x54}) + "desktop_driver" + bytes({0x0e, 0x01}) + "handles" +
                       bytes({0x07, 0x01}) + "desktop" + bytes({0x07, 0x01}));
        want.push_back("remote_stream_play");
        want.push_back("fwd_cmd ready" + bytes({0x05, 0x01}) + "desktop" + bytes({0x07, 0x01}));
        EXPECT_EQ(c.session.forwarded(), want) << "pointer flag " << pointer;
        // All init data goes through the session's forwarding; nothing is written straight to the
        // socket.
        EXPECT_TRUE(c.socket.sent().empty());
        EXPECT_TRUE(c.channel().init_sent);
        EXPECT_TRUE(logged("desktop: send_init_data"));
        // Unpinning inside the loop keeps the flag value from carrying into the next pass or the
        // next test.
        flag::testing::unpin(pointer_flag);
    }
}

TEST(desktop_init_data, driver_choices_are_filtered_from_the_host_schema) {
    // The driver-names flag is pinned before the connection exists, so the schema values are
    // filtered while the init data is built.
    flag::testing::pin(driver_names_flag, true);
    // The setup lambda writes the host schema before the init data goes out, which is why the
    // announcement reflects these values.
    connection c(5, "", [](connection& k) {
        veskjson::element values;
        // The list covers each case: ids 0 and 5 are dropped without a log line (only two invalid
        // lines are counted below), an empty text and a missing id are logged, and id 7 appears
        // twice.
        values.parse(R"([{"id":0,"text":"auto"},{"id":5,"text":"hidden"},{"id":2,"text":""},)"
                     R"({"text":"no id"},{"id":3,"text":"X11"},{"id":7,"text":"old"},{"id":7,"text":"new"}])");
        k.host.root.child_node("settings.schema.desktop.desktop_driver").write("values", values);
    });
    // id 3 "X11" and 7 with its last text; 2 and the id-less entry are logged.
    const auto forwarded = c.session.forwarded();
    ASSERT_GE(forwarded.size(), 3u);
    // The driver announcement is third from last, ahead of "remote_stream_play" and the ready
    // command, as in the first test.
    const std::string announcement = forwarded[forwarded.size() - 3];
    // The kept choices come in id order, 3 then 7, and the repeated id 7 carries "new", the text
    // of its later entry.
    const std::string want = "fwd_cmd " + bytes({0x03, 0x01}) + "X11" + bytes({0x03, 0x01}) + bytes({0x07, 0x01}) +
                             "new" + bytes({0x03, 0x01}) + bytes({0x02, 0x01, 0x54}) + "desktop_driver" +
                             bytes({0x0e, 0x01}) + "handles" + bytes({0x07, 0x01}) + "desktop" + bytes({0x07, 0x01});
    EXPECT_EQ(announcement, want);
    EXPECT_TRUE(logged(R"(desktop: invalid driver scheme: {"id":2,"text":""})"));
    EXPECT_TRUE(logged(R"(desktop: invalid driver scheme: {"text":"no id"})"));
    size_t invalid = 0;
    // rfind at position 0 only matches lines that start with the prefix, so each invalid entry is
    // counted once.
    for (const auto& l : log_lines()) invalid += l.rfind("desktop: invalid driver scheme", 0) == 0;
    EXPECT_EQ(invalid, 2u);
    veskjson::element local;
    ASSERT_TRUE(c.branch().read("local.desktop_driver.values", local));
    // The filtered choices are also stored on the branch as an object keyed by the id as text.
    EXPECT_EQ(local.to_javascript_string(), R"({"3":"X11","7":"new"})");
    flag::testing::unpin(driver_names_flag);

    // A value that is no array: count 0, nothing written without the flag.
    connection d(5, "", [](connection& k) {
        // write_text stores a plain string where the filter expects an array.
        k.host.root.child_node("settings.schema.desktop.desktop_driver").write_text("values", "X11");
    });
    const auto f = d.session.forwarded();
    // Only the first 10 characters are compared: the 8 of "fwd_cmd " plus the two bytes that hold
    // the count of 0.
    EXPECT_EQ(f[f.size() - 3].substr(0, 10), "fwd_cmd " + bytes({0x00, 0x54}));
    EXPECT_FALSE(d.branch().read("local.desktop_driver.values", local));
}

} // namespace
} // namespace channel_test
