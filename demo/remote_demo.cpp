// Demonstration of what the system does so far, end to end: a stand-in host
// loads the desktop plug-in over a runtime table and sees what it bound; the
// flag settings tool's string travels through its store; the base runtime
// packs, signs-checks, compresses and logs; the codec tracks regions and
// picks a resolution.

#include "KAVU/region.h"
#include "KAVU/resolution_pick_json.h"
#include "pelk/crypto_hash.h"
#include "pelk/file.h"
#include "pelk/fs.h"
#include "pelk/json.h"
#include "pelk/logger.h"
#include "pelk/netbuf.h"
#include "pelk/packet.h"
#include "pelk/strings.h"
#include "pelk/zlib_stream.h"
#include "tests/support/fixed_flag_item.h"
#include "tests/support/stand_in_host.h"
#include "tools/toggle_recorder/src/proxy_storage.h"

#include <cstdio>
#include <string>

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

int plugins() {
    using test_support::calls;
    std::printf("== Plug-ins loaded by a stand-in host\n");
    test_support::runtime_table table(24);
    test_support::fill_recording_hooks(table);
    test_support::stand_in_host host(9, table.get(), nullptr);
    void* screen = test_support::open_plugin(std::string(REMOTE_LIB_DIR) + "/libremote_screen.so");
    const int first = test_support::load_plugin(screen, &host);
    const int second = test_support::load_plugin(screen, &host);
    std::printf("libremote_screen: load_plugin_v4 with a version-24 table returns %d; a second load returns %d\n",
                first, second);
    std::printf("  host hooks used: tick %d, clock %d, scheduler pool %d, registry %d, log write %d\n",
                calls().tick.load(), calls().clock.load(), calls().scheduler_pool.load(), calls().registry.load(),
                calls().log_write.load());
    std::printf("  host asked for: ");
    for (const auto& q : host.queried) std::printf("\"%s\" ", q.c_str());
    std::printf("\n  log lines the host received:\n");
    {
        std::lock_guard lock(calls().mutex);
        for (const auto& l : calls().log_lines) std::printf("    %s\n", l.c_str());
    }
    void* files = test_support::open_plugin(std::string(REMOTE_LIB_DIR) + "/libremote_files.so");
    std::printf("libremote_files: load_plugin_v4 returns %d (its registration is not built yet)\n",
                test_support::load_plugin(files, nullptr));
    return first == 0 && second == 1 ? 0 : 1;
}

// Records what a registry's store receives.
class printing_registry final : public flag::init_item_api {
public:
    flag::item_api* find_item(const char*) override { return nullptr; }
    flag::item_api* declare_tagged(bool, const char*, const char*, bool) override { return nullptr; }
    flag::item_api* declare(const char*, bool) override { return nullptr; }
    flag::item_api* declare_ex(bool, const char*, bool) override { return nullptr; }
    void for_each_active(void*, flag::item_callback) override {}
    void store(const char* text, const flag::item_api& item) override {
        std::printf("  store %-12s -> %s\n", text,
                    item.is_default() ? "(back to default)" : item.value() ? "\"true\"" : "\"false\"");
    }
    flag::item_api* declare_removed(const char*) override { return nullptr; }
    void for_each_removed(void*, flag::item_callback) override {}
    void for_each_issue(void*, flag::issue_callback) override {}
};

using set_item = test_support::fixed_flag_item;

void flags() {
    std::printf("\n== Flag settings string (what toggle_recorder receives through pkexec)\n");
    toggle_recorder::memory::proxy_storage store;
    store.store("2024-02-15 LIB-1435 use constexpr verbose logs", set_item(true, false));
    store.store("2023-09-19 LIB-1388 dll full path", set_item(false, true));
    const std::string settings = store.save();
    std::printf("  %s\n", settings.c_str());
    printing_registry registry;
    store.load(&registry, settings);
    try {
        store.load(&registry, settings + "&Bad=CT");
    } catch (const std::exception& e) {
        std::printf("  \"...&Bad=CT\" is refused whole: %s\n", e.what());
    }
}

void base_runtime() {
    std::printf("\n== Base runtime\n");
    netbuf packet;
    pelk::netbuf_push_string(packet, "ab");
    pelk::netbuf_push_int64(packet, -2);
    pelk::netbuf_push_bool(packet, true);
    std::printf("  value stack of \"ab\", -2, true: %s\n", hex(packet.to_string()).c_str());

    veskjson::element manifest;
    manifest.parse(R"({"name":'caf\u00e9',"files":[3,1],"a":{"z":-7}})");
    std::printf("  canonical JSON: %s\n", manifest.to_javascript_string().c_str());
    netbuf pushed;
    manifest.push(pushed);
    std::printf("  pushed as %d bytes on the value stack\n", pushed.size());

    std::string text;
    for (int i = 0; i < 200; ++i) text += "the same clipboard line\n";
    netbuf compressed;
    pelk::zlib_compress z(false);
    z.push(compressed, text.data(), text.size());
    z.finish(compressed);
    std::printf("  zlib: %zu bytes of text -> %d bytes\n", text.size(), compressed.size());
    std::printf("  sha256(\"abc\") = %s\n", [] {
        xstd::sha256 h;
        h.update("abc", 3);
        return pelk::to_hex(h.finish());
    }().c_str());

    char dir_template[] = "/tmp/remote_demo_XXXXXX";
    if (const char* dir = mkdtemp(dir_template)) {
        const std::string log = std::string(dir) + "/demo.log";
        pelk::log_set_stderr_echo(false);
        pelk::log_set_path(log);
        const pelk::logger lg("demo");
        lg.log_str("escaped %1%", "tab\there");
        for (int i = 0; i < 3; ++i) lg.log("a line that repeats three times");
        pelk::log_flush();
        std::printf("  log file %s:\n", log.c_str());
        std::vector<std::string> lines;
        pelk::split_lines(pelk::read_file(log), lines);
        for (const auto& line : lines) std::printf("    %s\n", line.c_str());
        pelk::log_set_path("");
        pelk::delete_recursive(dir);
    }
}

void codec() {
    std::printf("\n== Screen codec foundations\n");
    kavu::Region changed(pelk_abi::Rect{0, 0, 100, 100});
    changed.add_rect({50, 50, 100, 100});
    changed.subtract(kavu::Region(pelk_abi::Rect{20, 20, 40, 40}));
    std::vector<pelk_abi::Rect> rects;
    changed.get_rects(rects, true, true, 0);
    std::printf("  changed area as %zu rectangles:", rects.size());
    for (const auto& r : rects) std::printf(" (%d,%d %dx%d)", r.x, r.y, r.w, r.h);
    std::printf("\n");
    veskjson::element local, remote;
    local.parse(R"({"w":1600,"h":900})");
    remote.parse(R"({"values":[{"w":2560,"h":1440},{"w":1920,"h":1080},{"w":1280,"h":720}]})");
    int32_t w = 0, h = 0;
    kavu::pick_fitting_resolution(local, remote, false, w, h);
    std::printf("  best remote resolution for a 1600x900 monitor: %dx%d\n", w, h);
}

} // namespace

int main() {
    const int rc = plugins();
    flags();
    base_runtime();
    codec();
    return rc;
}
