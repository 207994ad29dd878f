// Usage events through the host's module, and dialog titles.

#include "plugins/common/plugin_host.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/host_ui.h"
#include "tests/support/stand_in_host.h"

#include <gtest/gtest.h>

namespace {

// Sets up a host at the given version whose "state_uma_ifc" interface maps node to uma and leaves
// other without a metrics object; the host is installed globally for the test's length.
struct host_setup {
    explicit host_setup(int32_t version) : host(version, nullptr, nullptr) {
        host.interfaces["state_uma_ifc"] = static_cast<plugin_abi::state_uma_module*>(&module);
        module.objects[&node] = &uma;
        plugin::set_host(&host);
    }
    // Clears the global host before the members are destroyed, so later tests never reach a host
    // that no longer exists.
    ~host_setup() { plugin::set_host(nullptr); }
    test_support::stand_in_host host;
    test_support::uma_module module;
    test_support::stand_in_uma uma;
    test_support::state_tree_node node, other;
};

TEST(usage_events, user_clicks_reach_the_nodes_metrics_object) {
    host_setup h(9);
    EXPECT_TRUE(ft::user_click(&h.node, "File Transfer Drop"));
    EXPECT_EQ(h.uma.sent(), std::vector<std::string>{R"({"user_click":"File Transfer Drop"})"});
    EXPECT_EQ(h.uma.refs.load(), 0);  // taken anew per event and let go
    // With the metrics object answering 3, the click is reported as failed.
    h.uma.answer = 3;
    EXPECT_FALSE(ft::user_click(&h.node, "File Transfer Select"));
    // A node without a metrics object.
    EXPECT_FALSE(ft::get_uma(&h.other));
    EXPECT_FALSE(ft::user_click(&h.other, "File Transfer Drop"));
    // An empty handle is refused.
    EXPECT_FALSE(ft::uma_send({}, "{}"));
}

TEST(usage_events, hosts_before_version_9_are_not_asked) {
    host_setup h(8);
    EXPECT_FALSE(ft::user_click(&h.node, "File Transfer Drop"));
    // Below version 9 the host's interfaces are never queried.
    EXPECT_TRUE(h.host.queried.empty());
    EXPECT_TRUE(h.uma.sent().empty());
}

TEST(dialog_title, records_title_and_button_text) {
    test_support::stand_in_host host(9, nullptr, nullptr);
    // Translations are keyed by context, a bar, then the source text.
    host.translations["file_transfer|Replace"] = "Ersetzen";
    plugin::set_host(&host);
    plugin::tr_context context(plugin::get_translator(), "file_transfer");
    EXPECT_EQ(ft::dialog_title(context, "replace", "Replace"), "Ersetzen");
    // The title is recorded both translated and, under the key with "_tr", untranslated.
    EXPECT_EQ(context.arguments.to_javascript_string(),
              R"({"ctx":"file_transfer","titles":{"replace":"Ersetzen","replace_tr":"Replace"},)"
              R"("titlesForButtons":{"replace":"Ersetzen"}})");
    plugin::set_host(nullptr);
}

} // namespace
