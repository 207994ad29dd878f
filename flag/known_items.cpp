// The flags known before any code declares one. Only the flags this system
// declares are listed; the rest of the product line's list belongs to the
// other products. A listed default is the one in force under the local
// registry, whatever the declaring code says.

#include "flag/registry.h"

#include <cstddef>

namespace flag {

namespace {

// One entry of the known list. register_known_items turns each entry into exactly one
// declare_tagged call, so the registry knows the flag before any item binds to it.
struct known_flag {
    // The flag's full text. It is a string literal, which is why register_known_items can pass
    // static_texts as true: the pointer stays valid for the whole program. The ascending order of
    // the list rests on this field alone.
    const char* text;
    // Handed to declare_tagged as the declared default. For example, the entry for "2023-06-08
    // LIB-1361 simplify link local ipv4" declares false. Under the local registry a flag read then
    // gets false, unless a setting is stored, even if the item in code was built with true.
    bool default_value;
    // May be null, as in several entries; it is passed to declare_tagged as it stands, without a
    // check. The other entries carry short texts such as "4.4.2332" or "p2-misc", shared by many
    // flags.
    const char* tag;
};

// Retired flags read true whatever is stored; this system declares none.
constexpr const char* removed_flags[] = {nullptr};

// Kept in ascending order of the text.
constexpr known_flag live_flags[] = {
    {"2019-03-18 LIB-997 draw missing whiteboard lines", false, "bug"},
    {"2021-02-19 LIB-1164 call show_focused_flush after 150ms", true, "4.4.2332"},
    {"2021-02-19 LIB-1164 delay user inputs after clipboard", true, "4.4.2332"},
    {"2021-02-28 LIB-1164 wait for focus on mouse down", true, "4.4.2332"},
    {"2021-07-21 LIB-1191 raise daemon version on unix", true, "4.4.2332"},
    {"2021-11-08 LIB-1215 fix strip non latin1 depr", false, "p3-misc"},
    {"2021-11-26 LIB-1217 change CPU throttling", true, "4.4.2332"},
    {"2021-11-26 LIB-1217 fix CPU times", true, "4.4.2332"},
    {"2021-11-26 LIB-1217 read skip throttling", true, "4.4.2332"},
    {"2022-07-20 VAVUVAZEV-6058 always show available monitors in topbar", true, "4.4.2234"},
    {"2022-08-02 LIB-1263 add whiteboard proxy on linux", true, "4.4.2234"},
    {"2022-08-17 LIB-1269 allow direct keys in qt input proxy", true, "4.4.2234"},
    {"2022-09-06 VAVUVAZEV-6099 open eventlog when fm is opened for first time", true, "4.4.2234"},
    {"2022-09-13 VAVUVAZEV-6049 turn off black screen on session end", true, "4.4.2234"},
    {"2022-09-23 VAVUVAZEV-6119 update session invitation", true, "4.4.2332"},
    {"2022-10-10 VAVUVAZEV-6131 update direct keys setting text", true, "4.4.2332"},
    {"2022-10-24 VAVUVAZEV-6145 change remote resolution v4", true, "4.4.2234"},
    {"2022-11-01 VAVUVAZEV-6151 update whiteboard pointer", true, "4.4.2234"},
    {"2022-11-08 VAVUVAZEV-6155 update input method on layout change", false, "p2-misc"},
    {"2022-11-30 LIB-1304 recreate notification folder on startup", true, "4.4.2234"},
    {"2022-12-12 LIB-1308 improve input proxy ref", true, "4.4.2234"},
    {"2023-01-03 VAVUVAZEV-6193 optimize resolution metrics v4", true, "4.4.2234"},
    {"2023-04-11 LIB-1344 fix get_config_dir_ex on unix", true, "4.4.2234"},
    {"2023-05-18 VAVUVAZEV-6281 fix marker placed without mouse click", false, "p2-misc"},
    {"2023-06-08 LIB-1361 simplify link local ipv4", false, nullptr},
    {"2023-09-18 LIB-1386 daemon v2 update", true, "4.4.2332"},
    {"2023-09-19 LIB-1386 check daemon version on win", true, "4.4.2332"},
    {"2023-09-19 LIB-1386 raise daemon version 3", true, "4.4.2332"},
    {"2023-09-19 LIB-1388 dll full path", true, "4.4.2332"},
    {"2023-09-19 VAVUVAZEV-6367 spawn confirmation dialog before file transfer started v4", true, "4.4.2332"},
    {"2023-10-03 LIB-1391 share metrics in cmdline", true, "4.4.2332"},
    {"2023-10-16 VAVUVAZEV-6390 switch to kavu daemon v2", true, "4.4.2332"},
    {"2023-11-10 VAVUVAZEV-6238 decoder read keyboard state", false, "p1-misc"},
    {"2023-11-10 VAVUVAZEV-6238 send remote keyboard state", false, "p1-misc"},
    {"2024-01-15 VAVUVAZEV-6502 file transfer dialog evg fix", true, "4.4.2332"},
    {"2024-02-01 VAVUVAZEV-6489 add new metrics to kavu", true, "4.4.2332"},
    {"2024-02-09 VAVUVAZEV-6539 call delete before copy on unix", true, "4.4.2332"},
    {"2024-02-10 VAVUVAZEV-6540 handle desktop control request in fut", true, "4.4.2332"},
    {"2024-02-15 LIB-1435 use constexpr verbose logs", true, "4.4.2332"},
    {"2024-03-19 LIB-1445 disconnect stream on internal error", true, "4.4.2332"},
    {"2024-03-19 LIB-1445 fix possible crash in rfb init", true, "4.4.2332"},
    {"2024-03-29 VAVUVAZEV-6634 fix select KAVU desktop driver name", true, "4.4.2332"},
    {"2024-04-05 VAVUVAZEV-6615 close session messages on session end", true, "4.4.2332"},
    {"2024-04-26 VAVUVAZEV-6632 disable streaming on wasm", true, "4.4.2332"},
    {"2024-05-17 VAVUVAZEV-6616 wayland streaming", false, nullptr},
    {"2024-06-05 VAVUVAZEV-6662 wayland multi monitor support", false, nullptr},
    {"2024-06-11 LIB-1474 do not allow delete of repeating tasks without task id", false, nullptr},
    {"2024-06-14 VAVUVAZEV-6647 switch to best_quality desktop stream by default", true, "4.4.2332"},
    {"2024-06-26 LIB-1469 check cpu burn", true, "4.4.2332"},
    {"2024-07-08 VAVUVAZEV-6704 disable rnr in operator mode", true, "4.4.2332"},
    {"2024-07-09 VAVUVAZEV-6400 add monitor shortcuts", true, "4.4.2332"},
    {"2024-07-09 VAVUVAZEV-6400 add support for keyboard and monitor shortcut settings hot reload", true, "4.4.2332"},
    {"2024-07-26 LIB-1475 update linux whiteboard implementation to use pointer image", false, nullptr},
    {"2024-08-21 LIB-1480 desktop dir localization linux", true, "4.4.2332"},
    {"2024-08-30 VAVUVAZEV-6781 file transfer full disk fix", true, "4.4.2332"},
    {"2024-09-06 VAVUVAZEV-6791 add warning message for shortcuts with same key combination", true, "4.4.2332"},
    {"2024-09-12 LIB-1489 improve linux whiteboard multiple monitor support", false, nullptr},
    {"2024-09-12 VAVUVAZEV-6804 show msg on both sides when operator requests streaming", true, "4.4.2332"},
    {"2024-10-03 ZIVAREVOZA-1925 assert locked", true, "4.4.2447"},
    {"2024-10-23 LIB-1500 fix for slovene and similar characters wasm", true, "4.4.2447"},
    {"2024-11-09 LIB-1509 KAVU track remote keyboard locks", false, nullptr},
    {"2024-12-05 LIB-1506 implement mock kavu desktop driver", false, nullptr},
    {"2024-12-11 VAVUVAZEV-6969 disable black screen", true, "4.4.2447"},
    {"2024-12-20 LIB-1511 fix querying for cpu features gcc", true, "4.4.2447"},
    {"2025-01-23 VAVUVAZEV-7010 add remote webview remote control item", false, "p1-web-client"},
    {"2025-01-24 LIB-1502 force active screen refresh when no active monitors detected", true, "4.4.2447"},
    {"2025-02-17 LIB-1531 perform keyboard stated only on key down events", false, nullptr},
    {"2025-02-21 LIB-1524 daemon increase setup timeout and update check installed", true, "4.4.2447"},
    {"2025-03-04 VAVUVAZEV-7074 add black screen support to vesk meeting", false, nullptr},
    {"2025-03-07 VAVUVAZEV-7072 monitor keyboard shortcuts with exploded windows", true, "4.4.2447"},
    {"2025-03-12 LIB-1536 translate ALTGr c h i", true, "4.4.2447"},
    {"2025-03-20 LIB-1535 unify mock desktop driver behaviour with other drivers", false, nullptr},
    {"2025-03-26 LIB-1543 kill loginwindow if launch agent does not start", false, nullptr},
    {"2025-04-25 LIB-1552 fix monitor read", true, "4.4.2447"},
};

} // namespace

// Declares the removed flags first and the live flags second, each in array order. With the
// current lists, the first loop declares nothing. The second makes one declare_tagged call per
// live entry, so the registry ends up holding every listed text with its tag and default.
void init_item_api_impl::register_known_items() {
    // removed_flags holds a single null entry because a C++ array cannot have zero elements. The
    // null test skips that entry, so a list with no retired flags declares nothing. Adding a
    // retired flag means putting its text in the array; the null entry may stay, since it is
    // skipped.
    for (const char* text : removed_flags)
        if (text) declare_removed(text);
    // static_texts is true because every text and tag here is a string literal. A null tag goes
    // through unchanged, so the registry must accept entries without one.
    for (const known_flag& f : live_flags) declare_tagged(true, f.tag, f.text, f.default_value);
}

} // namespace flag
