/*
 * Tests flag::init_item_api_impl through test_support::flag_registry, which bundles a registry
 * with in-memory storage (values, and a stores counter) and is built with a bool that picks the
 * profile: true in the cases headed "listed", false in those headed "code". A flag's text maps to
 * its stored key through normalize_name. A value comes from a stored "true" or "false" first, then
 * from development_mode, then from the declared or listed default. Issues, sources and modules are
 * reported through for_each_* visitors, each called with a void* context and a plain function.
 */
#include "flag/registry.h"
#include "tests/support/flag_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using test_support::flag_registry;

// Its stored key is the normalized form spelled out in the map literals below.
constexpr const char* unlisted = "2099-03-04 LIB-9000 unlisted flag";

// Collects texts from visitors. The shape of add matches the callback of for_each_active and
// for_each_removed.
struct seen {
    std::vector<std::string> texts;
    static void add(void* context, const char* text, flag::item_api*) {
        static_cast<seen*>(context)->texts.emplace_back(text);
    }
};

// Each run of characters that are not ASCII letters or digits becomes one underscore, leading and
// trailing underscores are dropped, and letters are lowered. Thus " ,two, WORDS ," gives
// "two_words", and the non-ASCII bytes in "caf\xc3\xa9 bar" act as a separator, giving "caf_bar".
TEST(flag_names, normalize) {
    const std::pair<const char*, const char*> cases[] = {
        {"2023-09-19 LIB-1388 dll full path", "2023_09_19_lib_1388_dll_full_path"},
        {"2025-03-12 LIB-1536 translate ALTGr c h i", "2025_03_12_lib_1536_translate_altgr_c_h_i"},
        {" ,two, WORDS ,", "two_words"},
        {"a__b", "a_b"},
        {"_x_", "x"},
        {"__", ""},
        {"", ""},
        {"caf\xc3\xa9 bar", "caf_bar"},
        {"development_mode", "development_mode"},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(flag::normalize_name(text), name) << text;
}

// The rows show that a stored "true" or "false" beats the declared default and an empty stored
// value counts as unset. A development_mode of "true" turns an unset flag on, but an explicit
// "false" still wins. Only the exact lower-case "true" enables development mode.
TEST(flag_registry_values, stored_settings_and_development_mode) {
    // (stored values, declared default, expected)
    const std::tuple<std::map<std::string, std::string>, bool, bool> cases[] = {
        {{}, false, false},
        {{}, true, true},
        {{{"2099_03_04_lib_9000_unlisted_flag", "true"}}, false, true},
        {{{"2099_03_04_lib_9000_unlisted_flag", "false"}}, true, false},
        {{{"2099_03_04_lib_9000_unlisted_flag", ""}}, true, true},
        {{{"development_mode", "true"}}, false, true},
        {{{"development_mode", "true"}, {"2099_03_04_lib_9000_unlisted_flag", "false"}}, false, false},
        {{{"development_mode", "TRUE"}}, false, false},
    };
    int row = 0;
    for (const auto& [stored, declared, expected] : cases) {
        // A fresh registry per row, so no declaration from an earlier row carries over.
        flag_registry r(true, stored);
        flag::item_api* item = r.registry.declare(unlisted, declared);
        EXPECT_EQ(item->value(), expected) << "row " << row;
        ++row;
    }
}

// In every row the code column equals the declared value, while the listed column ignores it.
TEST(flag_registry_values, listed_or_code_defaults) {
    // (text, declared, listed profile, code profile)
    const std::tuple<const char*, bool, bool, bool> cases[] = {
        {"2024-02-15 LIB-1435 use constexpr verbose logs", false, true, false},
        {"2021-11-08 LIB-1215 fix strip non latin1 depr", true, false, true},
        {"2024-06-11 LIB-1474 do not allow delete of repeating tasks without task id", false, false, false},
        {"2024-06-14 VAVUVAZEV-6647 switch to best_quality desktop stream by default", false, true, false},
        {"2023-11-10 VAVUVAZEV-6238 send remote keyboard state", false, false, false},
        {"2024-08-30 VAVUVAZEV-6781 file transfer full disk fix", false, true, false},
    };
    // Both registries see the same declarations, so each text is declared once in each.
    flag_registry listed(true), code(false);
    for (const auto& [text, declared, in_listed, in_code] : cases) {
        EXPECT_EQ(listed.registry.declare(text, declared)->value(), in_listed) << text;
        EXPECT_EQ(code.registry.declare(text, declared)->value(), in_code) << text;
    }
}

// Before any declaration, the listed profile already holds 74 active items. Each defaults to on
// exactly when its tag starts with "4.4.", and each has a declaration count of zero.
TEST(flag_registry_values, known_list_shape) {
    flag_registry r(true);
    struct check {
        int count = 0;
        std::vector<std::string> wrong;
        static void visit(void* context, const char* text, flag::item_api* item) {
            auto* self = static_cast<check*>(context);
            ++self->count;
            const char* tag = item->tag();
            // Release-tagged flags are on; state-tagged and untagged ones off.
            const bool released = tag && std::strncmp(tag, "4.4.", 4) == 0;
            // Only declarations from code count, so entries loaded from the list start at zero.
            if (item->default_value() != released || item->declaration_count() != 0) self->wrong.emplace_back(text);
        }
    } c;
    r.registry.for_each_active(&c, check::visit);
    EXPECT_EQ(c.count, 74);
    EXPECT_TRUE(c.wrong.empty()) << c.wrong.front();
    seen issues;
    r.registry.for_each_issue(&issues, [](void* context, const char*, const char* text, flag::item_api*) {
        static_cast<seen*>(context)->texts.emplace_back(text);
    });
    EXPECT_TRUE(issues.texts.empty()) << "the list has no conflicts";
    // Loading the list writes nothing to storage.
    EXPECT_EQ(r.storage.stores, 0);
}

// A removed flag reads true whatever is stored (here "false") and however it is set. A later
// declare returns the same item and is reported once, as "already removed".
TEST(flag_registry_items, removed_flags_read_true_and_report_redeclaration) {
    flag_registry r(false, {{"2099_03_04_lib_9000_unlisted_flag", "false"}});
    flag::item_api* removed = r.registry.declare_removed(unlisted);
    EXPECT_TRUE(removed->value());
    EXPECT_EQ(r.registry.declare(unlisted, false), removed);
    EXPECT_TRUE(removed->value());
    removed->set(false, false);
    EXPECT_TRUE(removed->value());

    std::vector<std::string> messages;
    r.registry.for_each_issue(&messages, [](void* context, const char* message, const char*, flag::item_api*) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(message);
    });
    EXPECT_EQ(messages, std::vector<std::string>{"already removed"});
    seen active, gone;
    // The removed item shows up only in for_each_removed.
    r.registry.for_each_active(&active, seen::add);
    r.registry.for_each_removed(&gone, seen::add);
    EXPECT_TRUE(active.texts.empty());
    EXPECT_EQ(gone.texts, std::vector<std::string>{unlisted});
}

TEST(flag_registry_items, declarations_and_messages) {
    flag_registry r(false);
    flag::item_api* item = r.registry.declare(unlisted, false);
    // A new item starts at version 2 while the registry reports 1.
    EXPECT_EQ(item->version(), 2);
    EXPECT_EQ(r.registry.version(), 1);
    EXPECT_EQ(r.registry.declare(unlisted, true), item);  // quiet: no message, default kept
    EXPECT_EQ(item->declaration_count(), 2);
    EXPECT_FALSE(item->default_value());
    // Only declare_ex marks an item, and a plain declare does not.
    EXPECT_FALSE(item->is_declared_ex());

    // A first declaration with a tag takes that tag quietly, so this text is absent from the
    // expected messages.
    r.registry.declare_tagged(true, "p1-misc", "2099-05-06 LIB-9001 tagged later", false);
    r.registry.declare_tagged(true, nullptr, "2099-05-06 LIB-9002 default raised", false);
    // Raising the default through declare_tagged is reported as "default changed". The plain
    // re-declaration above was quiet.
    r.registry.declare_tagged(true, nullptr, "2099-05-06 LIB-9002 default raised", true);
    r.registry.declare(unlisted, false);
    // A tag given to a text already declared untagged is reported as "tag changed", and the item
    // keeps its null tag.
    r.registry.declare_tagged(true, "p2-misc", unlisted, false);
    flag::item_api* ex = r.registry.declare_ex(true, "2099-05-06 LIB-9003 ex", false);
    EXPECT_TRUE(ex->is_declared_ex());
    // declare_ex leaves the declaration count at zero.
    EXPECT_EQ(ex->declaration_count(), 0);

    std::map<std::string, std::string> messages;
    r.registry.for_each_issue(&messages, [](void* context, const char* message, const char* text, flag::item_api*) {
        (*static_cast<std::map<std::string, std::string>*>(context))[text] = message;
    });
    const std::map<std::string, std::string> expected = {
        {"2099-05-06 LIB-9002 default raised", "default changed"},
        {unlisted, "tag changed"},
    };
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(item->tag(), nullptr) << "a later tag is reported, not taken";
}

// find_item on an unknown text creates the "exe" module as a side effect but puts no item in it.
TEST(flag_registry_items, unknown_text_adds_an_empty_module) {
    flag_registry r(false);
    EXPECT_FALSE(r.registry.has_module("exe"));
    EXPECT_EQ(r.registry.find_item(unlisted), nullptr);
    EXPECT_TRUE(r.registry.has_module("exe"));
    seen all;
    r.registry.for_each_module_item(&all, [](void* context, const char* text, const char*, flag::item_api* item) {
        seen::add(context, text, item);
    });
    EXPECT_TRUE(all.texts.empty());
}

// declare_tagged copies text and tag, so overwriting the caller's buffers afterwards leaves the
// registry's strings intact.
TEST(flag_registry_items, copied_texts_outlive_the_caller_buffer) {
    flag_registry r(false);
    std::string text = "2099-05-06 LIB-9004 copied";
    std::string tag = "p9-blocked";
    r.registry.declare_tagged(false, tag.data(), text.data(), false);
    text.assign(text.size(), 'x');
    tag.assign(tag.size(), 'x');
    seen active;
    r.registry.for_each_active(&active, seen::add);
    EXPECT_EQ(active.texts, std::vector<std::string>{"2099-05-06 LIB-9004 copied"});
    EXPECT_STREQ(r.registry.find_item("2099-05-06 LIB-9004 copied")->tag(), "p9-blocked");
}

TEST(flag_registry_items, set_stores_or_removes_the_setting) {
    flag_registry r(false);
    flag::item_api* item = r.registry.declare(unlisted, false);
    // The item's setting goes to storage under the normalized key as "true" or "false".
    item->set(false, true);
    EXPECT_TRUE(item->value());
    EXPECT_FALSE(item->is_default());
    EXPECT_EQ(r.storage.values.at("2099_03_04_lib_9000_unlisted_flag"), "true");
    item->set(false, false);
    EXPECT_EQ(r.storage.values.at("2099_03_04_lib_9000_unlisted_flag"), "false");
    // With a first argument of true, the item returns to its declared default false, the second
    // argument is not used, and the key is erased.
    item->set(true, true);
    EXPECT_TRUE(item->is_default());
    EXPECT_FALSE(item->value());
    EXPECT_EQ(r.storage.values.count("2099_03_04_lib_9000_unlisted_flag"), 0u);
}

// set_source queues path and language pairs, and the next declare_tagged takes every queued pair.
// Here a takes both, b gets none, and an untagged declare leaves the queue for c. Rows come
// grouped by source, app/web's before lib/screen's, and in item-pointer order within a source,
// hence the swap.
TEST(flag_registry_items, sources_belong_to_the_next_tagged_declaration) {
    flag_registry r(false);
    r.registry.set_source("lib/screen", "cpp");
    r.registry.set_source("app/web", "ts");
    flag::item_api* a = r.registry.declare_tagged(true, nullptr, "2099-07-01 LIB-9010 a", false);
    r.registry.declare_tagged(true, nullptr, "2099-07-01 LIB-9011 b", false);
    r.registry.set_source("lib/screen", "cpp");
    r.registry.declare(unlisted, false);  // leaves the queue alone
    flag::item_api* c = r.registry.declare_tagged(true, nullptr, "2099-07-01 LIB-9012 c", false);

    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    r.registry.for_each_source(&rows, [](void* context, const char* text, const char* path, const char* language,
                                         flag::item_api*) {
        static_cast<decltype(rows)*>(context)->emplace_back(text, path, language);
    });
    std::string first = "2099-07-01 LIB-9010 a", third = "2099-07-01 LIB-9012 c";
    if (c < a) std::swap(first, third);  // items of one source come in pointer order
    const decltype(rows) expected = {
        {"2099-07-01 LIB-9010 a", "app/web", "ts"},
        {first, "lib/screen", "cpp"},
        {third, "lib/screen", "cpp"},
    };
    EXPECT_EQ(rows, expected);
}

TEST(flag_registry_modules, views_share_settings_and_list_their_own_declarations) {
    flag_registry r(false, {{"2099_03_04_lib_9000_unlisted_flag", "true"}});
    // Stored true beats this declared default.
    flag::item_api* exe_item = r.registry.declare(unlisted, true);
    flag::init_item_api* desktop = r.registry.create_api_module("desktop");

    // A module made by create_api_module gets its own item for a text. Here that item reads the
    // stored true, and although declared false it takes the exe item's default true.
    flag::item_api* view_item = desktop->declare(unlisted, false);
    EXPECT_NE(view_item, exe_item);
    EXPECT_TRUE(view_item->value());
    EXPECT_TRUE(view_item->default_value()) << "a counted false declaration takes the first item's default";
    EXPECT_EQ(desktop->find_item(unlisted), view_item);
    // Removing a flag through a module view yields nullptr.
    EXPECT_EQ(desktop->declare_removed(unlisted), nullptr);

    desktop->declare_tagged(true, nullptr, "2099-07-02 LIB-9020 tagged only", false);
    desktop->declare_ex(true, "2099-07-02 LIB-9021 ex", false);
    seen active;
    // The view lists items declared plainly or through declare_ex, but not the one made only by
    // declare_tagged.
    desktop->for_each_active(&active, seen::add);
    EXPECT_EQ(active.texts, (std::vector<std::string>{"2099-03-04 LIB-9000 unlisted flag", "2099-07-02 LIB-9021 ex"}));

    // Settings written through one module leave the other's copy alone.
    view_item->set(false, false);
    EXPECT_FALSE(view_item->value());
    EXPECT_TRUE(exe_item->value());

    std::vector<std::pair<std::string, std::string>> modules;
    r.registry.for_each_module_item(&modules, [](void* context, const char* text, const char* module,
                                                 flag::item_api*) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(context)->emplace_back(module, text);
    });
    // Across all modules there are four items: three in desktop, which come first, and the single
    // one in exe, which comes last.
    ASSERT_EQ(modules.size(), 4u);
    EXPECT_EQ(modules.front().first, "desktop");
    EXPECT_EQ(modules.back(), (std::pair<std::string, std::string>{"exe", unlisted}));
}

// The first callback starts a thread that declares the visited text and then joins it. If the
// iteration held the registry lock, that declare would block and the join would hang. A count of
// 74 shows that declaring a listed text adds no entry.
TEST(flag_registry_modules, callbacks_run_without_the_lock) {
    flag_registry r(true);
    struct context {
        flag::init_item_api_impl* registry;
        int calls = 0;
    } ctx{&r.registry};
    r.registry.for_each_active(&ctx, [](void* c, const char* text, flag::item_api*) {
        auto* self = static_cast<context*>(c);
        if (self->calls++ > 0) return;
        // Another thread must get in while we are inside the iteration.
        std::thread other([&] { self->registry->declare(text, false); });
        other.join();
    });
    EXPECT_EQ(ctx.calls, 74);
}

} // namespace
