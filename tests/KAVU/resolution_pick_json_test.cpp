/*
 * Tests the JSON form of kavu::pick_fitting_resolution. The local monitor is an object with "w"
 * and "h", and the remote side offers a "values" array of such objects. Each call passes rescale
 * as false, and the two output integers show afterwards what the function wrote.
 */
#include "KAVU/resolution_pick_json.h"

#include <gtest/gtest.h>

namespace {

// Wraps element::parse so that literals can be passed inline.
veskjson::element json(const char* text) {
    veskjson::element e;
    e.parse(text);
    return e;
}

TEST(resolution_pick_json, picks_from_monitor_objects) {
    const auto remote = json(R"({"values":[{"w":2560,"h":1440},{"w":1920,"h":1080},{"w":1280,"h":720}]})");
    int32_t w = -1, h = -1;
    // Picks the first entry no larger than the local 1920x1080, here the exact match.
    EXPECT_TRUE(kavu::pick_fitting_resolution(json(R"({"w":1920,"h":1080})"), remote, false, w, h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    // Nothing in the list fits 1024x768, so the last offered entry is returned with true.
    EXPECT_TRUE(kavu::pick_fitting_resolution(json(R"({"w":1024,"h":768})"), remote, false, w, h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);

    w = h = -1;
    // An empty array fails, yet writes 0x0.
    EXPECT_FALSE(kavu::pick_fitting_resolution(json(R"({"w":1920,"h":1080})"), json(R"({"values":[]})"), false, w, h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    w = h = -1;
    // A "values" that is not an array fails without touching the outputs.
    EXPECT_FALSE(kavu::pick_fitting_resolution(json(R"({"w":1920,"h":1080})"), json(R"({"values":7})"), false, w, h));
    EXPECT_EQ(w, -1);
    // An entry without "h" stops the scan with the best pair so far.
    EXPECT_FALSE(kavu::pick_fitting_resolution(json(R"({"w":1920,"h":1080})"),
                                               json(R"({"values":[{"w":800},{"w":640,"h":480}]})"), false, w, h));
    // The call reports false but still writes the later entry 640x480, which fits inside
    // 1920x1080.
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // Out of int32 counts as missing.
    w = h = -1;
    EXPECT_FALSE(kavu::pick_fitting_resolution(json(R"({"w":99999999999,"h":1080})"), remote, false, w, h));
    EXPECT_EQ(w, -1);
}

} // namespace
