// The audit object over the stand-in host's sink: audited file-manager
// requests, descriptions, and the history of records with its published
// count.

#include "plugins/common/host_values.h"
#include "plugins/file_transfer/src/audit.h"
#include "plugins/file_transfer/src/host_bridge.h"
#include "tests/plugins/file_transfer/channel_fixture.h"
#include "tests/support/fake_tick.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using ft_audit::field_list;
using veskjson::element;

// Parses JSON text into an element, so rows can give request arguments and answers as literals.
element json(const std::string& text) {
    element e;
    e.parse(text);
    return e;
}

// A key of its own for every history a test makes: histories live for the process.
std::string fresh_key() {
    // The counter is static, so successive calls give "audit-key-1", "audit-key-2" and so on, and
    // no two tests in the process share a history.
    static int n = 0;
    return "audit-key-" + std::to_string(++n);
}

class audit_test : public ft_test::channel_test {
protected:
    // The session's client flag, sink and key are set before open() because the channel reads them
    // when it is built. Passing with_sink false leaves the session without an audit sink.
    void open_with(bool client, bool with_sink = true) {
        session.client = client ? 1 : 0;
        session.audit = with_sink ? &sink : nullptr;
        session.session_key_text = fresh_key();
        open();
        audit = ts->audit();
    }
    // Drops the fixture's audit reference before the base detaches the channel, drains the pool
    // and unsets the host, so the audit object is released while the host is still set.
    void TearDown() override {
        audit.reset();
        channel_test::TearDown();
    }
    // The fields of the sink's reports from index first on, kind 2 only.
    std::vector<field_list> records_from(size_t first) {
        // Only reports made after the index count. Callers take sink.reports().size() just before
        // an action, so earlier reports are skipped. Of those later reports, only kind 2 are kept:
        // if reports 4 to 6 have kinds 1, 2 and 2, records_from(4) returns two field lists.
        std::vector<field_list> out;
        const auto all = sink.reports();
        for (size_t i = first; i < all.size(); ++i)
            if (all[i].kind == 2) out.push_back(all[i].fields);
        return out;
    }
    // Reassigned by each open_with to the audit object of the channel just opened.
    pelk::refc_obj<ft_audit::audit_ifc> audit;
};

// Builds the six fields in the order a start record reports them, so whole lists can be compared
// with EXPECT_EQ.
field_list start(const char* type, const char* state, const char* source, const char* destination, const char* target,
                 const char* origin) {
    return {{"type", type},   {"state", state},         {"source", source}, {"destination", destination},
            {"target", target}, {"origin", origin}};
}

// Drops the group id (checked on its own) so rows compare the rest.
field_list without_group(field_list fields) {
    // Only the first pair is removed, and only when its key is "event_group_id". The id changes
    // per request, so rows cannot spell it out.
    if (!fields.empty() && fields[0].first == "event_group_id") fields.erase(fields.begin());
    return fields;
}

// An end record is the start record's fields with state replaced (and origin, when given), plus
// status and error appended. For example, ended(list_start, "done", "200", "") is list_start with
// state "done", followed by status "200" and an empty error.
field_list ended(field_list start_fields, const char* state, const char* status, const char* error,
                 const char* origin = nullptr) {
    for (auto& [key, value] : start_fields) {
        if (key == "state") value = state;
        if (key == "origin" && origin) value = origin;
    }
    start_fields.emplace_back("status", status);
    start_fields.emplace_back("error", error);
    return start_fields;
}

TEST_F(audit_test, requests_report_their_start_and_end) {
    struct row {
        const char* name;
        const char* args;
        bool client;
        bool remote_origin;
        std::optional<field_list> reported_start;  // nullopt: no start record
        const char* answer;                        // the request's value
        field_list reported_end;
    };
    const auto list_start = start("list", "request", "/home", "", "client", "desk");
    const auto mv_start = start("mv", "request", "/a", "/b", "desk", "desk");
    const auto mv_one = start("mv", "request", "/a", "/d", "desk", "desk");
    const auto permission = start("permission", "grant", "", "", "desk", "client");
    // The rows show how arguments become fields. With "files":["/a",7,"/b"], the number is passed
    // over and the last path becomes the destination. An explicit "destination" gives "/d"
    // instead. "refresh":"refresh" sets the state to refresh, but "refresh":1 keeps "request". The
    // answer's status, 404 or 403, becomes the end's status. An answer without one ends with 200.
    const std::vector<row> rows{
        // Issued on the desk for the client's files.
        {"list.remote", R"({"n":"/home"})", false, false, list_start, "{}", ended(list_start, "done", "200", "")},
        // The same request served on the client.
        {"list", R"({"n":"/home"})", true, true, list_start, "{}", ended(list_start, "done", "200", "")},
        {"list", R"({"refresh":"refresh"})", false, false, start("list", "refresh", "", "", "desk", "desk"), "{}",
         ended(start("list", "refresh", "", "", "desk", "desk"), "done", "200", "")},
        {"list", R"({"refresh":1})", false, false, start("list", "request", "", "", "desk", "desk"), "{}",
         ended(start("list", "request", "", "", "desk", "desk"), "done", "200", "")},
        {"mv", R"({"files":["/a",7,"/b"]})", false, false, mv_start, R"({"status":404})",
         ended(mv_start, "done", "404", "")},
        {"mv", R"({"files":["/a"],"destination":"/d"})", false, false, mv_one, "{}", ended(mv_one, "done", "200", "")},
        // A bare "permission" has no start; it ends with its action.
        {"permission", R"({"action":"grant"})", false, true, std::nullopt, "{}",
         ended(permission, "grant", "200", "")},
        // A transfer request from the peer that is refused ends cancelled by this side.
        {"send_dest", R"({"files":["/f"],"destination":"/to"})", true, true,
         start("transfer", "request", "/f", "/to", "client", "desk"), R"({"status":403})",
         ended(start("transfer", "request", "/f", "/to", "client", "desk"), "cancel", "403", "", "client")},
    };
    for (const row& r : rows) {
        // Each row gets a new channel and a new history key. The detach at the end of the loop
        // closes the channel before the next row opens one.
        open_with(r.client);
        const size_t before = sink.reports().size();
        auto request = audit->create_request(r.name, json(r.args), r.remote_origin);
        const auto started = records_from(before);
        ASSERT_EQ(started.size(), r.reported_start ? 1u : 0u) << r.name << " " << r.args;
        if (r.reported_start) {
            // The group id is the record's first pair and equals the one the request hands out.
            EXPECT_EQ(started[0][0], (std::pair<std::string, std::string>{"event_group_id", request->event_group_id()}));
            EXPECT_EQ(without_group(started[0]), *r.reported_start) << r.name << " " << r.args;
        }
        const size_t mid = sink.reports().size();
        const element answer = request->finish(json(r.answer));
        const auto ends = records_from(mid);
        ASSERT_EQ(ends.size(), 1u) << r.name;
        EXPECT_EQ(without_group(ends[0]), r.reported_end) << r.name << " " << r.args;
        // A second finish answers the same and reports nothing.
        EXPECT_EQ(request->finish(json(R"({"status":201})")).to_javascript_string(), answer.to_javascript_string());
        // Counts reports of every kind, so the second finish produced no event either.
        EXPECT_EQ(sink.reports().size(), mid + 1);
        ts->detach();
    }
}

TEST_F(audit_test, failures_quiet_requests_and_dropped_requests) {
    open_with(false);
    // A failure answers 500 with its text.
    auto failing = audit->create_request("rm", json(R"({"files":["/x"]})"), false);
    size_t mark = sink.reports().size();
    // A finish with an exception answers status 500 with the exception's text as description. The
    // end record carries the same text as its error.
    EXPECT_EQ(failing->finish(pelk::exception("disk gone")).to_javascript_string(),
              R"({"description":"disk gone","status":500})");
    EXPECT_EQ(without_group(records_from(mark).at(0)),
              ended(start("rm", "request", "/x", "", "desk", "desk"), "done", "500", "disk gone"));

    // A quiet request that succeeds ends without a report.
    auto quiet = audit->create_request("send_dest", json("{}"), false);
    quiet->set_quiet();
    mark = sink.reports().size();
    // A quiet request that succeeds is answered with status 200 added to the empty answer, and no
    // end is reported.
    EXPECT_EQ(quiet->finish(json("{}")).to_javascript_string(), R"({"status":200})");
    EXPECT_EQ(sink.reports().size(), mark);
    auto quiet_fail = audit->create_request("send_dest", json("{}"), false);
    quiet_fail->set_quiet();
    mark = sink.reports().size();
    (void)quiet_fail->finish(json(R"({"status":403})"));
    // Being quiet silences only success: a 403 still gives one end record.
    EXPECT_EQ(records_from(mark).size(), 1u);

    // Dropped unfinished: still one end, with its own error.
    auto dropped = audit->create_request("mkdir", json(R"({"files":["/n"]})"), false);
    mark = sink.reports().size();
    // Releasing the last reference to an unfinished request still reports one end, with status 500
    // and the error "audit finish not called".
    dropped.reset();
    EXPECT_EQ(without_group(records_from(mark).at(0)),
              ended(start("mkdir", "request", "/n", "", "desk", "desk"), "done", "500", "audit finish not called"));
}

TEST_F(audit_test, group_ids_count_up_and_reports_carry_descriptions) {
    // Translations are keyed by category, a bar, then the text. The start report of a list request
    // therefore carries the translated description.
    host.translations["file_transfer|[]The operator requested to view a directory."] = "translated";
    open_with(false);
    auto first = audit->create_request("list", json("{}"), false);
    auto second = audit->create_request("list", json("{}"), false);
    const std::string a = first->event_group_id(), b = second->event_group_id();
    ASSERT_EQ(a.rfind("id_", 0), 0u);
    // Ids are "id_" followed by a number that rises by one per request, for example id_41 and then
    // id_42.
    EXPECT_EQ(std::stoll(b.substr(3)), std::stoll(a.substr(3)) + 1);
    // The last report is the second request's start record.
    const auto reports = sink.reports();
    EXPECT_EQ(reports.back().category, "file_transfer");
    EXPECT_EQ(reports.back().description, "translated");
    (void)first->finish(json("{}"));
    (void)second->finish(json("{}"));
}

TEST_F(audit_test, descriptions_name_the_sides) {
    open_with(false);
    struct row {
        field_list fields;
        std::string text;  // before translation
    };
    // Each report passes exactly one text to the host for translation, under category
    // "file_transfer". The reported fields stay as given, duplicates and empty values included. A
    // missing origin is described as the client. In the two "mv" rows, the empty state is left out
    // whichever pair comes first. "manager"/"close" still asks for a translation, of an empty
    // text.
    for (const row& r : {
             row{{{"type", "list"}, {"state", "done"}, {"origin", "desk"}}, "[]The operator viewed a directory."},
             row{{{"type", "list"}, {"state", "done"}, {"origin", "client"}}, "[]The client viewed a directory."},
             row{{{"type", "list"}, {"state", "done"}}, "[]The client viewed a directory."},
             row{{{"type", "permission"}, {"state", "grant"}, {"origin", "desk"}, {"target", "client"}},
                 "[]The operator granted permission to view files to the client."},
             row{{{"type", "permission"}, {"state", "deny"}, {"origin", "client"}, {"target", "desk"}},
                 "[]The client denied the operator permission to view files."},
             row{{{"type", "desktop_directory"}, {"state", "done"}, {"origin", "desk"}},
                 "[]operator received information about desktop directory."},
             row{{{"type", "transfer"}, {"state", "start"}}, "[]Transfer has started."},
             // Empty values are left out, later pairs win.
             row{{{"type", "mv"}, {"state", ""}, {"state", "done"}, {"origin", "desk"}},
                 "[]The operator renamed a file/directory."},
             row{{{"type", "mv"}, {"state", "done"}, {"state", ""}, {"origin", "desk"}},
                 "[]The operator renamed a file/directory."},
             row{{{"type", "manager"}, {"state", "close"}}, ""},
         }) {
        host.translated.clear();
        ft_audit::report(*audit, 1, r.fields);
        ASSERT_EQ(host.translated.size(), 1u);
        EXPECT_EQ(host.translated[0], (std::pair<std::string, std::string>{"file_transfer", r.text}));
        EXPECT_EQ(sink.reports().back().fields, r.fields);
    }
}

TEST_F(audit_test, history_pages) {
    open_with(false);
    // Five records numbered 0 to 4. The kind 1 report after them is not counted in any page's
    // total.
    for (int i = 0; i < 5; ++i) ft_audit::report(*audit, 2, {{"n", std::to_string(i)}});
    // Events (kind 1) are not kept.
    ft_audit::report(*audit, 1, {{"n", "event"}});
    struct row {
        const char* request;
        std::string numbers;  // the "n" of each record answered; "null" for no page
    };
    // "from" is the first index and "to" the end, exclusive: from 1 to 3 gives "12". A page is
    // null when from reaches the total, from equals to, either bound is negative, or to exceeds
    // the total. A non-numeric from, or a request that is an array, answers the whole history.
    for (const row& r : {row{"{}", "01234"}, row{R"({"from":3})", "34"}, row{R"({"from":5})", "null"},
                         row{R"({"from":2,"to":2})", "null"}, row{R"({"from":-1})", "null"},
                         row{R"({"to":6})", "null"}, row{R"({"to":-1})", "null"}, row{R"({"from":"1"})", "01234"},
                         row{R"({"from":1,"to":3})", "12"}, row{"[]", "01234"}}) {
        const element page = audit->query_history(json(r.request));
        std::string numbers;
        if (page.is_null()) {
            numbers = "null";
        } else {
            for (const auto& record : *page.find("data")->array_ptr()) numbers += record.get_string_at("n");
            // Total is the size of the whole history, not of the page.
            EXPECT_EQ(page.find("total")->to_javascript_string(), "5");
        }
        EXPECT_EQ(numbers, r.numbers) << r.request;
    }
}

TEST_F(audit_test, records_carry_time_and_id_and_grow_without_a_sink) {
    open_with(false, false);
    // With no records yet, the query answers null and owner_query gives 0.
    EXPECT_TRUE(audit->query_history(json("{}")).is_null());
    EXPECT_EQ(audit->owner_query(), 0u);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ft_audit::report(*audit, 2, {{"type", "x"}, {"empty", ""}});
    ft_audit::report(*audit, 2, {{"id", "mine"}, {"timestamp", "t"}});
    const element page = audit->query_history(json("{}"));
    ASSERT_FALSE(page.is_null());
    const auto& data = *page.find("data")->array_ptr();
    ASSERT_EQ(data.size(), 2u);
    int64_t stamp = 0;
    ASSERT_TRUE(data[0].find("timestamp")->get_int(stamp));
    // Timestamps are seconds since the epoch. The check allows two seconds between taking now and
    // writing the record.
    EXPECT_LE(std::abs(stamp - now), 2);
    EXPECT_EQ(data[0].get_string_at("id").rfind("id_", 0), 0u);
    EXPECT_EQ(data[0].get_string_at("empty"), "");
    // Unlike descriptions, history records keep an empty value as a present member.
    EXPECT_NE(data[0].find("empty"), nullptr);
    // Fields replace the record's own members.
    EXPECT_EQ(data[1].get_string_at("id"), "mine");
    EXPECT_EQ(data[1].get_string_at("timestamp"), "t");
}

TEST_F(audit_test, sockets_of_one_session_share_a_history) {
    // Detaching and reopening keeps session.session_key_text, so the second channel finds the
    // first channel's history, and the total becomes 2.
    open_with(false);
    ft_audit::report(*audit, 2, {{"n", "first"}});
    ts->detach();
    audit.reset();
    // The next socket of the session: same key.
    open();
    audit = ts->audit();
    ft_audit::report(*audit, 2, {{"n", "second"}});
    const element page = audit->query_history(json("{}"));
    ASSERT_FALSE(page.is_null());
    EXPECT_EQ(page.find("total")->to_javascript_string(), "2");
}

// Waits (real time) until the predicate holds, for at most two seconds.
template <typename P>
bool eventually(P p) {
    // At most 400 waits of 5 ms, that is two seconds, then one last check.
    for (int i = 0; i < 400 && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p();
}

// The counter watches the count key under the file_transfer node. fake_tick drives the publication
// timer, while the real sleeps give any wrongly scheduled publication time to show.
TEST_F(audit_test, a_burst_of_records_publishes_the_count_once) {
    open_with(false);
    auto& count_node = ft_node().child_node("");
    ft_test::change_counter watch;
    const std::string watch_key = ft_common::keys::audit_count;
    count_node.watch(&plugin::string_reader_table, &watch_key, &watch, 1, 1);
    test_support::fake_tick::scope tick;
    for (int i = 0; i < 10; ++i) {
        ft_audit::report(*audit, 2, {{"n", std::to_string(i)}});
        test_support::fake_tick::advance(5);
    }
    // Ten records 5 ms apart, then 145 ms more, put the clock 195 ms after the first record. The
    // later records did not push the publication back.
    test_support::fake_tick::advance(145);  // 195 ms after the first record
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(watch.changes.load(), 0);
    // At 200 ms after the first record, the count is published once, with all ten records.
    test_support::fake_tick::advance(5);
    ASSERT_TRUE(eventually([&] { return watch.changes.load() == 1; }));
    element count;
    ASSERT_TRUE(count_node.read(ft_common::keys::audit_count, count));
    EXPECT_EQ(count.to_javascript_string(), "10");
    // The next record schedules the next publication.
    ft_audit::report(*audit, 2, {{"n", "late"}});
    // The late record starts a new 200 ms wait, and the count becomes 11.
    test_support::fake_tick::advance(200);
    ASSERT_TRUE(eventually([&] { return watch.changes.load() == 2; }));
    ASSERT_TRUE(count_node.read(ft_common::keys::audit_count, count));
    EXPECT_EQ(count.to_javascript_string(), "11");
    count_node.watch(&plugin::string_reader_table, &watch_key, &watch, 0, 0);
}

TEST_F(audit_test, histories_keep_their_newest_records_and_idle_ones_go) {
    open_with(false);
    // Three records over the cap push out the oldest three. The total stays at the cap, and the
    // first record left is "3".
    for (size_t i = 0; i < ft_audit::history_record_cap + 3; ++i) ft_audit::report(*audit, 2, {{"n", std::to_string(i)}});
    const element page = audit->query_history(json(R"({"to":1})"));
    ASSERT_FALSE(page.is_null());
    EXPECT_EQ(page.find("total")->to_javascript_string(), std::to_string(ft_audit::history_record_cap));
    EXPECT_EQ(page.find("data")->array_ptr()->at(0).get_string_at("n"), "3");

    // This history stays while its audit object lives, however many others come and go.
    const std::string kept_key = session.session_key_text;
    // This copy holds the audit object while open_with replaces the fixture's reference.
    const auto kept = audit;
    // Each pass detaches the channel and opens one under a new key, leaving the previous history
    // idle.
    for (size_t i = 0; i < ft_audit::idle_history_cap + 40; ++i) {
        ts->detach();
        open_with(false);
    }
    // Some of the earlier tests' histories may still wait for their count publication.
    EXPECT_LE(ft_audit::history_count(), ft_audit::idle_history_cap + 10);
    ts->detach();
    session.session_key_text = kept_key;
    // Reopening under the kept key finds the full history still there.
    open();
    EXPECT_EQ(ts->audit()->query_history(json(R"({"to":1})")).find("total")->to_javascript_string(),
              std::to_string(ft_audit::history_record_cap));
}

} // namespace
