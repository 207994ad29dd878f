// Reading a command entry of a package manifest.

#include "KAVU_daemon/command_entry.h"

#include <gtest/gtest.h>

namespace {

// Collects everything read_command_entry writes, plus its return value.
struct read_result {
    bool ok;
    std::map<std::string, std::string> environment;
    std::string binary;
    std::vector<std::string> args;
    bool allow_present;
    std::set<std::string> allow;
};

read_result read(const std::string& text) {
    veskjson::element entry;
    entry.parse(text);
    // Earlier values show what a refused or partial entry leaves alone.
    read_result r{false, {{"old", "1"}}, "old", {"old"}, false, {"old"}};
    // The allow-list starts as not present with the old names; after the call its present flag and
    // names are copied into the result.
    daemon_impl::allowed_options allow{false, r.allow};
    r.ok = daemon_impl::read_command_entry(entry, r.environment, r.binary, r.args, allow);
    r.allow_present = allow.present;
    r.allow = allow.names;
    return r;
}

TEST(CommandEntry, ReadsTheMembersItKnows) {
    // Non-string items are dropped from args, so 1 and {} leave "a" and "b". Only string option
    // values are kept, so "n": 5 goes. Non-string allow items are skipped as well, and the unknown
    // member "other" is ignored.
    const read_result full = read(R"({"binary": "bin/x", "args": ["a", 1, "b", {}],
        "options": {"continuous": "true", "n": 5, "s": "v"}, "options_allow": ["p", 2, "q"], "other": 1})");
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.binary, "bin/x");
    EXPECT_EQ(full.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full.environment, (std::map<std::string, std::string>{{"continuous", "true"}, {"s", "v"}}));
    EXPECT_TRUE(full.allow_present);
    EXPECT_EQ(full.allow, (std::set<std::string>{"p", "q"}));

    // Members of the wrong kind leave what was there; an allow-list that is
    // no array is present and empty.
    const read_result odd = read(R"({"binary": "b", "args": "a", "options": ["x"], "options_allow": "p"})");
    EXPECT_TRUE(odd.ok);
    EXPECT_EQ(odd.args, std::vector<std::string>{"old"});
    EXPECT_EQ(odd.environment.count("old"), 1u);
    EXPECT_TRUE(odd.allow_present);
    EXPECT_TRUE(odd.allow.empty());

    const read_result no_allow = read(R"({"binary": "b"})");
    EXPECT_FALSE(no_allow.allow_present);
}

TEST(CommandEntry, RefusesAMissingBinaryAndReadsNothingElse) {
    // A missing, empty or non-string binary, an array and null all return false. Args stays "old"
    // even where it is present, and the allow-list stays not present.
    for (const char* text : {R"({"args": ["a"]})", R"({"binary": ""})", R"({"binary": 3, "args": ["a"]})", "[1]",
                             "null"}) {
        const read_result r = read(text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.binary, "old") << text;
        EXPECT_EQ(r.args, std::vector<std::string>{"old"}) << text;
        EXPECT_FALSE(r.allow_present) << text;
    }
}

} // namespace
