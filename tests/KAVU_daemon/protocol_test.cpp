// The command protocol without a socket: safe ids, the dispatcher's field
// orders, the protocol lists and the package manifest.

#include "fake_service.h"

#include "KAVU_daemon/client.h"
#include "KAVU_daemon/package.h"
#include "KAVU_daemon/safe_id.h"
#include "flag/item.h"
#include "pelk/packet.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using test_support::error_text;

// Each row pairs an id with whether is_safe_id must accept it. Rejected ids include the empty one,
// runs of dots, either slash, a trailing dot, device names in any letter case, a space and
// non-ASCII bytes. A device name followed by more letters ("com9x") is still accepted.
TEST(SafeId, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"pkg-1.2_x", true}, {"A", true},        {"", false},      {"..", false},   {"a..b", false},
        {"a/b", false},      {"a\\b", false},    {"end.", false},  {"con", false},  {"Lpt1", false},
        {"NUL", false},      {"com9x", true},    {"a b", false},   {"caf\xc3\xa9", false},
    };
    // The id is streamed into the failure message so that a failing row names itself.
    for (const auto& [id, safe] : cases) EXPECT_EQ(daemon_client::is_safe_id(id), safe) << id;
}

// Appends each field as a packet string in the order given, so the verb passed last ends up last
// in the request, as in every request these tests build.
std::string request_of(std::initializer_list<std::string> fields) {
    std::string r;
    for (const auto& f : fields) pelk::packet_push_string(r, f);
    return r;
}

// Sends the request through the real dispatcher to the fake service. The default fd of 0 is the
// caller fd that the start test later finds recorded on the service.
std::string dispatch(std::string request, daemon_test::fake_service& service, int fd = 0) {
    return daemon_client::dispatch_command(fd, request, &service);
}

// Popping consumes the field, so repeated calls walk through a reply. A test can then check
// reply.empty() to prove that no extra field follows.
std::string pop_string(std::string& packet) {
    std::string s;
    pelk::packet_pop_string(packet, s);
    return s;
}

TEST(Dispatcher, StartDecodesParametersAndAcceptsAnyPidWithoutConnection) {
    // Built as the table gives it: pid packet, a 1 b 2, count, command,
    // package, instance, "start".
    std::string pid_packet;
    // The caller pid travels as a packet nested inside the first string field. 999999 need not be
    // a live process.
    pelk::packet_push_uint64(pid_packet, 999999);
    std::string r;
    pelk::packet_push_string(r, pid_packet);
    for (const char* f : {"a", "1", "b", "2"}) pelk::packet_push_string(r, f);
    // The count 2 says how many key/value pairs the four strings above form.
    pelk::packet_push_uint32(r, 2);
    for (const char* f : {"cmd", "pkg", "inst", "start"}) pelk::packet_push_string(r, f);

    daemon_test::fake_service service;
    std::string reply = dispatch(r, service);
    // An empty first string means success. It is followed by the service's reply text and the
    // int32 code from start.
    EXPECT_EQ(pop_string(reply), "");
    EXPECT_EQ(pop_string(reply), "started");
    int32_t code = 0;
    pelk::packet_pop_int32(reply, code);
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(service.params(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // The single recorded call shows that instance, package and command reached the service in
    // their own slots.
    EXPECT_EQ(service.recorded(), std::vector<std::string>{"start inst pkg cmd"});
    // With no connection behind fd 0, the recorded caller has pid 0 and no admin rights, whatever
    // pid the request carried.
    EXPECT_EQ(service.caller().fd, 0);
    EXPECT_EQ(service.caller().pid, 0);
    EXPECT_FALSE(service.caller().is_admin);
}

TEST(Dispatcher, RepliesAndErrors) {
    daemon_test::fake_service service;
    struct row {
        std::string request;
        std::vector<std::string> reply;  // string fields from the last
    };
    std::string version_request;
    pelk::packet_push_cstring(version_request, "version");
    std::string many_params;
    // A count of a million with no pairs behind it must come back as a parse error, not as a
    // start.
    pelk::packet_push_uint32(many_params, 1000000);
    for (const char* f : {"cmd", "pkg", "inst", "start"}) pelk::packet_push_string(many_params, f);
    // Each row lists the reply's string fields in pop order. Every error is a single string
    // holding its message, and a successful delete gives two empty strings.
    const row rows[] = {
        {request_of({"inst", "delete"}), {"", ""}},
        {request_of({"bad/id", "check"}), {"unsafe id (line:37)"}},
        {request_of({"x", "bogus"}), {"unknown command (line:268)"}},
        {request_of({"inst", "../pkg", "cmd", "start"}), {"unsafe id (line:37)"}},
        {many_params, {"error parsing packet"}},
    };
    for (const auto& [request, fields] : rows) {
        std::string reply = dispatch(request, service);
        for (const auto& f : fields) EXPECT_EQ(pop_string(reply), f);
        EXPECT_TRUE(reply.empty());
    }
    // An empty request gets an empty reply, without even an error string.
    EXPECT_EQ(dispatch("", service), "");

    // An older client sends no protocol list.
    std::string reply = dispatch(version_request, service);
    // The version reply holds an empty error, the int64 version, build info, the runtime path and
    // the server's protocol list.
    EXPECT_EQ(pop_string(reply), "");
    int64_t version = 0;
    pelk::packet_pop_int64(reply, version);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(pop_string(reply), "Compiled date test");
    EXPECT_EQ(pop_string(reply), "/opt/kavu_daemon/runtime");
    EXPECT_EQ(pop_string(reply), "1,2,3,4,5");
    EXPECT_TRUE(reply.empty());

    // check on a known package answers with an empty error and a true bool, and nothing after it.
    reply = dispatch(request_of({"pkg", "check"}), service);
    EXPECT_EQ(pop_string(reply), "");
    bool installed = false;
    pelk::packet_pop_bool(reply, installed);
    EXPECT_TRUE(installed);
    EXPECT_TRUE(reply.empty());
}

// A service that answers version with fixed values.
class version_only final : public daemon_client::ifc {
public:
    // Holds the version number and protocol list that version() returns, so that check_version can
    // be driven row by row.
    version_only(int64_t v, std::string list) : v_(v), list_(std::move(list)) {}
    bool check(const std::string&) override { return false; }
    std::string install(const std::string&, bool&) override { return ""; }
    std::string start(const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&, int32_t&, const daemon_client::pipe_info*) override {
        return "";
    }
    void delete_instance(const std::string&) override {}
    // info is always "built" and the runtime "/rt" whenever one is asked for. The returned string
    // is the protocol list that check_version weighs against the flags.
    std::string version(int64_t& version, std::string& info, std::string* runtime) override {
        version = v_;
        info = "built";
        if (runtime) *runtime = "/rt";
        return list_;
    }

private:
    int64_t v_;
    std::string list_;
};

// One bool per pinned flag, in the same order that set_flags pins them.
struct flag_state {
    bool raise, v3, locked, setup;
};

// Pins all four flags on each call so that every row starts from a fully known state. The test
// ends by pinning all four false.
void set_flags(const flag_state& f) {
    flag::testing::pin("2021-07-21 LIB-1191 raise daemon version on unix", f.raise);
    flag::testing::pin("2023-09-19 LIB-1386 raise daemon version 3", f.v3);
    flag::testing::pin("2024-10-03 ZIVAREVOZA-1925 assert locked", f.locked);
    flag::testing::pin("2025-02-21 LIB-1524 daemon increase setup timeout and update check installed", f.setup);
}

TEST(Versions, ClientListsAndCompatibility) {
    // v3 alone gives "1,2,3", and adding locked extends it to "1,2,3,4,5". locked without v3 stays
    // at "1,2".
    const std::pair<flag_state, const char*> lists[] = {
        {{false, false, true, false}, "1,2"},
        {{false, true, false, false}, "1,2,3"},
        {{false, true, true, false}, "1,2,3,4,5"},
    };
    for (const auto& [flags, list] : lists) {
        set_flags(flags);
        EXPECT_EQ(daemon_client::client_protocols(), list);
    }

    struct row {
        flag_state flags;
        int64_t version;
        const char* list;
        const char* answer;
    };
    // With no flags, any list passes for version 1, even "7". With raise and v3 the server list
    // must include 3, so "1,2" is refused, while raise alone accepts it. With all four flags
    // "1,2,3" is refused but "1-5" passes. Version 2 is refused even with no flags, and each
    // refusal quotes the version, the info and the list.
    const row rows[] = {
        {{false, false, false, false}, 1, "", ""},
        {{false, false, false, false}, 1, "7", ""},
        {{true, true, false, false}, 1, "1,2,3", ""},
        {{true, true, false, false}, 1, "1,2,3,4,5", ""},
        {{true, true, false, false}, 1, "1,2", "wrong version: 1 info: built proto: 1,2"},
        {{true, false, false, false}, 1, "1,2", ""},
        {{true, true, true, true}, 1, "1,2,3", "wrong version: 1 info: built proto: 1,2,3"},
        {{true, true, true, true}, 1, "1-5", ""},
        {{false, false, false, false}, 2, "1,2", "wrong version: 2 info: built proto: 1,2"},
    };
    for (const auto& r : rows) {
        set_flags(r.flags);
        version_only service(r.version, r.list);
        std::string runtime;
        EXPECT_EQ(daemon_client::check_version(&service, &runtime), r.answer) << r.list;
        // The runtime is filled in on every row, refused ones included.
        EXPECT_EQ(runtime, "/rt");
    }
    set_flags({false, false, false, false});
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before anything reads it.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Package, ManifestChecksAndId) {
    test_support::temp_dir dir;
    // "aGVsbG8=" is "hello", whose MD5 is well known.
    const std::string good = R"({"files":["a"],"commands":{"run":{}},"signature":"aGVsbG8="})";
    write(dir / "good.json", good);
    veskjson::element m;
    daemon_client::read_package(m, dir / "good.json");
    // The id is derived from the decoded signature, not from the manifest text.
    EXPECT_EQ(daemon_client::package_id_of(m), "5d41402abc4b2a76b9719d911017c592");

    std::string padded = good;
    // Padding with spaces up to exactly package_manifest_limit bytes keeps the JSON valid, and the
    // file must still load. One more space in over.json must fail the same way as a missing file.
    padded.resize(daemon_client::package_manifest_limit, ' ');
    write(dir / "limit.json", padded);
    EXPECT_EQ(error_text([&] { daemon_client::read_package(m, dir / "limit.json"); }), "no exception");
    write(dir / "over.json", padded + " ");

    // Names ending in .json are files already written, or never written. Any other entry is
    // manifest text that is first written to bad.json. Empty files, empty commands, and an empty
    // or non-string signature each get their own message.
    const std::pair<std::string, std::string> bad[] = {
        {"over.json", "daemon file missing or too big (line:90)"},
        {"missing.json", "daemon file missing or too big (line:90)"},
        {R"({"files":)", "invalid daemon package (line:97)"},
        {R"({"files":[],"commands":{"r":1},"signature":"x"})", "files are missing (line:105)"},
        {R"({"files":[1],"commands":{},"signature":"x"})", "commands are missing (line:109)"},
        {R"({"files":[1],"commands":{"r":1},"signature":""})", "signature is missing (line:114)"},
        {R"({"files":[1],"commands":{"r":1},"signature":5})", "signature is missing (line:114)"},
    };
    for (const auto& [content, error] : bad) {
        std::string name = content;
        if (content.find(".json") == std::string::npos) {
            name = "bad.json";
            write(dir / name, content);
        }
        EXPECT_EQ(error_text([&] { daemon_client::read_package(m, dir / name); }), error) << content;
    }

    veskjson::element sig;
    // A default element has no signature field at all, which is reported as missing.
    EXPECT_EQ(error_text([&] { daemon_client::package_id_of(sig); }), "package signature is missing (line:71)");
    // A character outside the base64 alphabet is reported as invalid rather than missing.
    sig.parse(R"({"signature":"a*b="})");
    EXPECT_EQ(error_text([&] { daemon_client::package_id_of(sig); }), "package signature is invalid  (line:77)");
}

} // namespace
