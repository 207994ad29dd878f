/*
 * Tests json_verify on a manifest signed by the test signer. Verification has to depend only on
 * the values, not on member order, quoting or spacing, and any change of a value, key or array
 * order has to fail without a log line. A missing or unreadable signature fails with exactly one
 * fixed log line, which capture collects through the log filter. Further tests check that the
 * signature length must match the modulus, that text that is not UTF-8 is refused, how
 * rsa_verify_digest reads key blobs, and what is_valid_utf8 accepts.
 */
#include "pelk/base64.h"
#include "pelk/crypto_hash.h"
#include "pelk/json.h"
#include "pelk/logger.h"
#include "pelk/signed_json.h"

#include "tests/support/json_signer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using veskjson::element;

std::mutex lines_mutex;
std::vector<std::string> lines;  // guarded by lines_mutex

// Stores every log line under the mutex, since logging may happen on any thread.
int capture(const char* line, size_t length, int, void*) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line, length);
    return 0;
}

using signer = test_support::json_signer;

// The single-quoted command shows that the parser accepts single quotes as well.
const char* const manifest_text = R"({
  "files": [ {"name": "bin/kavu_agent", "sha512": "3f2a", "mode": 493},
             {"name": "lib/libx.so", "sha512": "77aa", "mode": 420} ],
  "commands": [ "install", 'restart "agent"' ],
  "signature_key": "development",
  "version": 12
})";

class signed_json : public ::testing::Test {
protected:
    // One signer serves the whole suite, so every test signs and verifies with the same key.
    static void SetUpTestSuite() { s = new signer; }
    static void TearDownTestSuite() {
        delete s;
        s = nullptr;
    }
    // Each test starts with no captured lines, its own filter, and a freshly parsed and signed
    // manifest.
    void SetUp() override {
        lines.clear();
        pelk::set_log_filter(capture);
        manifest.parse(manifest_text);
        s->sign(manifest);
    }
    void TearDown() override { pelk::set_log_filter(nullptr); }

    bool verify(const element& doc) { return pelk::json_verify(doc, s->key()); }

    static signer* s;
    element manifest;
};
signer* signed_json::s = nullptr;

TEST_F(signed_json, signed_manifest_verifies_in_any_written_form) {
    EXPECT_TRUE(verify(manifest));
    // Re-serialised canonically and parsed again.
    element again;
    again.parse(manifest.to_javascript_string());
    EXPECT_TRUE(verify(again));
    // Any other layout of the same values.
    element spaced;
    // Members in another order, other quotes and even no comma between two members still verify,
    // as long as the values and the signature are the same.
    spaced.parse("{'version':12,\n\"signature\":\"" + *manifest.get_or_create("signature").string_ptr() +
                 "\", 'signature_key':'development' 'commands':['install','restart \"agent\"'],"
                 "'files':[{'mode':493,'sha512':'3f2a','name':'bin/kavu_agent'},"
                 "{'name':'lib/libx.so','mode':420,'sha512':'77aa'}]}");
    EXPECT_TRUE(verify(spaced));
    // A successful check writes nothing to the log.
    EXPECT_TRUE(lines.empty());
}

TEST_F(signed_json, any_change_of_a_member_fails_without_a_log_line) {
    const std::vector<std::pair<const char*, void (*)(element&)>> changes = {
        {"nested value", [](element& d) { d.get_or_create("files[0].sha512").set_string() = "3f2b"; }},
        {"nested key",
         [](element& d) {
             auto& f = d.get_or_create("files[1]").set_object();
             auto node = f.extract("mode");
             // Renaming "mode" to "mode " keeps the value, so only the key differs.
             node.key() = "mode ";
             f.insert(std::move(node));
         }},
        {"integer", [](element& d) { d.get_or_create("version").set_int() = 13; }},
        {"integer as string", [](element& d) { d.get_or_create("version").set_string() = "12"; }},
        {"member removed", [](element& d) { d.erase("signature_key"); }},
        {"member added", [](element& d) { d.get_or_create("extra"); }},
        {"nested member added", [](element& d) { d.get_or_create("files[0].setuid").set_int() = 1; }},
        {"array element added", [](element& d) { d.get_or_create("commands[]").set_string() = "rm"; }},
        {"array order", [](element& d) { std::swap(d.get_or_create("commands[0]"), d.get_or_create("commands[1]")); }},
        {"string emptied", [](element& d) { d.get_or_create("commands[0]").set_string().clear(); }},
    };
    for (const auto& [name, change] : changes) {
        // Each change works on its own copy, so the changes never add up.
        element doc(manifest);
        change(doc);
        EXPECT_FALSE(verify(doc)) << name;
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(signed_json, missing_or_unreadable_signatures_are_logged) {
    // Every one of these cases must log exactly this one line.
    const std::string logged = "json_verify: missing signature or not base64";
    const std::vector<std::pair<const char*, void (*)(element&)>> cases = {
        {"numeric", [](element& d) { d.get_or_create("signature").set_int() = 5; }},
        {"absent", [](element& d) { d.erase("signature"); }},
        {"empty", [](element& d) { d.get_or_create("signature").set_string().clear(); }},
        {"not base64", [](element& d) { d.get_or_create("signature").set_string() = "QQ==QUJD"; }},
        {"not an object", [](element& d) { d.set_array(); }},
    };
    for (const auto& [name, change] : cases) {
        lines.clear();
        element doc(manifest);
        change(doc);
        EXPECT_FALSE(verify(doc)) << name;
        EXPECT_EQ(lines, std::vector<std::string>{logged}) << name;
    }
}

TEST_F(signed_json, signature_must_be_as_long_as_the_modulus) {
    std::string sig = *manifest.get_or_create("signature").string_ptr();
    std::string raw = sig;
    xstd::base64::decode(raw);
    // The decoded signature is 128 bytes, the length these checks take as the modulus size.
    ASSERT_EQ(raw.size(), 128u);
    element shorter(manifest);
    shorter.get_or_create("signature").set_string() = signer::base64(raw.substr(0, 127));
    EXPECT_FALSE(verify(shorter));
    element longer(manifest);
    // A zero byte in front keeps the same number, yet the longer signature must still be refused.
    longer.get_or_create("signature").set_string() = signer::base64(std::string(1, '\0') + raw);
    EXPECT_FALSE(verify(longer));
    element flipped(manifest);
    // One flipped bit inside a signature of the right length must fail too.
    raw[50] = static_cast<char>(raw[50] ^ 1);
    flipped.get_or_create("signature").set_string() = signer::base64(raw);
    EXPECT_FALSE(verify(flipped));
}

// The writer drops bytes that are not UTF-8, so such strings would verify
// while holding bytes nobody signed.
TEST_F(signed_json, strings_that_are_not_utf8_are_refused) {
    for (const std::string& bad : {std::string("bin/a\xff"), std::string("bin/\xc0\xaf"),
                                  std::string("bin/\xed\xa0\x80"), std::string("bin/\xf4\x90\x80\x80"),
                                  std::string("bin/\xe2\x82"), std::string("bin/\xed\x01\xb7", 7)}) {
        element doc(manifest);
        doc.get_or_create("files[0].name").set_string() = bad;
        // The bad name is signed anew, so only the refusal of non-UTF-8 text can make the check
        // fail.
        s->sign(doc);
        EXPECT_FALSE(verify(doc));
        element clean(doc);
        // Replacing the name with well-formed multi-byte text and signing again verifies.
        clean.get_or_create("files[0].name").set_string() = "bin/ok\xe2\x82\xac";
        s->sign(clean);
        EXPECT_TRUE(verify(clean));
        element bad_key(manifest);
        // A bad string used as a member key is refused just like a bad value.
        bad_key.get_or_create("files[0]").set_object()[bad] = element();
        s->sign(bad_key);
        EXPECT_FALSE(verify(bad_key));
    }
    // A lone surrogate read from "\u" is no text either.
    element doc;
    doc.parse(R"({"name":"\udc00"})");
    s->sign(doc);
    EXPECT_FALSE(verify(doc));
}

TEST_F(signed_json, rsa_verify_digest_key_blobs) {
    const std::string digest(64, '\x42');
    const std::string sig = s->sign_text("text");
    xstd::sha512 h;
    h.update("text", 4);
    const std::string text_digest = h.finish();
    const std::string& key = s->key();
    // The digest is SHA-512 of "text", 64 bytes; bytes after the key blob are ignored.
    EXPECT_TRUE(pelk::rsa_verify_digest(key.data(), key.size(), sig.data(), sig.size(), text_digest.data(), 64));
    const std::string trailing = key + "ignored";
    EXPECT_TRUE(pelk::rsa_verify_digest(trailing.data(), trailing.size(), sig.data(), sig.size(),
                                        text_digest.data(), 64));
    EXPECT_FALSE(pelk::rsa_verify_digest(key.data(), key.size(), sig.data(), sig.size(), digest.data(), 64));
    // A wrong digest fails, and so does the correct digest given with a length of 63.
    EXPECT_FALSE(pelk::rsa_verify_digest(key.data(), key.size(), sig.data(), sig.size(), text_digest.data(), 63));
    // The blob's bytes from offset 2 on, 128 of them, are taken as the modulus for the blobs built
    // below.
    const std::string modulus = key.substr(2, 128);
    // Empty and truncated blobs, and blobs built by signer::blob from bad modulus and exponent
    // pairs, must each be refused.
    for (const std::string& bad : {std::string(), key.substr(0, 1), key.substr(0, 100), key.substr(0, 131),
                                   signer::blob(modulus, ""), signer::blob("", "\x01\x00\x01"),
                                   signer::blob(modulus, "\x02"), signer::blob(std::string(128, '\0'), "\x03")}) {
        EXPECT_FALSE(pelk::rsa_verify_digest(bad.data(), bad.size(), sig.data(), sig.size(), text_digest.data(), 64))
            << bad.size();
    }
}

TEST(utf8_check, well_formed_text_only) {
    // The good list includes the empty string; each bad entry breaks the well-formedness rules in
    // its own way.
    for (const char* good : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"})
        EXPECT_TRUE(pelk::is_valid_utf8(good)) << good;
    for (const char* bad : {"\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
                            "\xf8\x88\x80\x80\x80", "a\xffz", "\xc3\xa9\xc3", "\xed\x01\xb7",
                            "\xf4\x01\x80\x80"})
        EXPECT_FALSE(pelk::is_valid_utf8(bad)) << bad;
}

} // namespace
