/*
 * Supplies the desktop plug-in's manifest: a fixed JSON text describing the plug-in, its user
 * settings and its permission features, combined by manifest_block with a build text into one
 * string. desktop_manifest makes that string on its first call and hands the host the address of
 * its bytes and their count. build_desktop_manifest does the same combination for any build text.
 * The build text comes from REMOTE_BUILD_TEXT when the build defines it, otherwise from the
 * fallback below.
 */
#include "plugins/desktop/src/manifest.h"

#include "plugins/common/manifest_block.h"

#ifndef REMOTE_BUILD_TEXT
// Used only when the build defines no REMOTE_BUILD_TEXT; the text goes unchanged to manifest_block
// as the build text.
#define REMOTE_BUILD_TEXT "remote_support unknown unknown unknown linux-x86_64"
#endif

namespace plugin {

namespace {

// Every scalar is a string, numbers and truth values included. The parser
// takes no escapes: a text holding double quotes is single-quoted.
constexpr const char* manifest_json = R"json({
"info": {"version": "4.4.2447.77", "interface": "126", "build": "", "name": "desktop",
         "visible_name": "Desktop Control", "features_root": "orbit_v2", "release": "2025-05-07"},
"features_root": "orbit_v2",
"settings": {
  "optimize_resolution": {"type": "boolean", "order": "4", "tag": "Desktop Sharing", "default": "false",
    "cmd": {"on": "connect"}, "flag": "2022-10-24 VAVUVAZEV-6145 change remote resolution v4",
    "text": "Optimize resolution based on first local monitor"},
  "send_keyboard_state": {"type": "boolean", "order": "72", "tag": "Keyboard", "default": "true",
    "cmd": {"on": "connect"}, "flag": "2024-11-09 LIB-1509 KAVU track remote keyboard locks",
    "text": "Send keyboard lock states",
    "description": "Send your lock key states (Caps Lock, Num Lock, Scroll Lock) to the remote side to match their state during the session."},
  "clipboard_view": {"type": "boolean", "order": "9", "tag": "Desktop sharing", "default": "true",
    "text": "Enable clipboard by default when viewing remote desktop"},
  "view_quality": {"type": "text", "order": "3", "tag": "Desktop Sharing", "default": "64k",
    "cmd": {"key": "color", "on": "connect"},
    "text": "Choose stream quality. Users with low broadband speeds are recommended to use speed optimized",
    "values": [{"id": "high_speed", "text": "Speed Optimized"}, {"id": "64k", "text": "Quality Optimized"}]},
  "leave_effects": {"type": "boolean", "order": "6", "tag": "Desktop Sharing", "default": "false",
    "cmd": {"key": "leave_effects", "on": "connect"},
    "text": "Leave desktop effects while sharing this desktop"},
  "direct_keys": {"type": "text", "order": "71", "tag": "Keyboard", "default": "",
    "text": "Pass keyboard combinations unchanged",
    "example": "VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT",
    "description": 'Enter key combinations to pass unchanged to the remote computer without being translated into a UNICODE character locally. This setting applies when using "Local Layout" in the keyboard settings. All keys must use the VK_ prefix (e.g., VK_A for letters, VK_0 for numbers) and be written in uppercase. Key combinations are created by combining keys with the + symbol, and multiple combinations should be separated by commas. For example, defining VK_CTRL+VK_ALT+VK_W as a key combination would prevent the keyboard shortcut CTRL+ALT+W from typing the | character on the remote computer.'},
  "lock_no_net": {"type": "boolean", "order": "8", "tag": "Desktop Sharing", "default": "false",
    "cmd": {"key": "lock_no_net", "on": "connect"},
    "text": "Lock computer when network connection is lost"},
  "leave_background": {"type": "boolean", "order": "5", "tag": "Desktop Sharing", "default": "false",
    "cmd": [{"key": "leave_background", "on": "connect"}, {"key": "leavebackground", "on": "connect"}],
    "text": "Leave background while sharing this desktop"}
},
"features": {
  "view": {"type": "permission", "default": "true", "text": "Remote desktop viewing is enabled"},
  "stream": {"type": "permission", "default": "true", "text": "Desktop streaming is enabled"},
  "stream_control": {"type": "permission", "default": "true", "text": "Desktop stream control is enabled",
    "cmd": {"on": "connect", "key": "control", "neq": "disable"}},
  "clipboard": {"type": "permission", "default": "true",
    "text": "Using clipboard while viewing or streaming desktop is enabled",
    "cmd": {"on": "connect", "key": "clipboard", "neq": "disable"}},
  "view_control": {"type": "permission", "default": "true", "text": "Remote desktop control is enabled"}
}
})json";

} // namespace

// No caching: each call runs manifest_block again on the fixed JSON, so another build text can be
// tried without touching desktop_manifest. In that JSON, settings and features are objects keyed
// by name, a setting's cmd is either one object or an array of them (as leave_background shows),
// and every value, sort orders included, is a string.
std::string build_desktop_manifest(const std::string& build_text) { return manifest_block(manifest_json, build_text); }

// The host learns the size only through length, so it should read exactly that many bytes from the
// returned address. The function-local static is initialised once, safely across threads, on the
// first call.
const void* desktop_manifest(int32_t* length) {
    // Built once; the host may keep the address for the life of the process.
    static const std::string* const block = new std::string(build_desktop_manifest(REMOTE_BUILD_TEXT));
    // length may be null when only the address is wanted; the size is narrowed to int32_t, which
    // holds while the block stays under 2 GiB.
    if (length) *length = static_cast<int32_t>(block->size());
    // The string is never deleted, so this address stays valid even while static objects are
    // destroyed at process exit.
    return block->data();
}

} // namespace plugin
