/*
 * Types the peer's key events on the local display, either as XTest fake key events or through the
 * streamer's key calls. Each event builds a key_plan from a copy of pressed_: press and release
 * work out the keycodes, including the modifier presses a keysym needs and the undoing of them
 * afterwards. hand_over then lets the gate decide, committing pressed_ and queuing XTest events
 * inside it. The XKB keymap is read once and read again only after the server reports a mapping
 * change; a keysym that no key yields is bound for the moment to a spare keycode. The modifier
 * state is read from the server on every press.
 */
#include "drivers/xkb_keyboard.h"

#include "KAVU/log_mask.h"
#include "KAVU/x_error_trap.h"
#include "drivers/keysym_unicode.h"
#include "drivers/xdg_streamer.h"
#include "pelk/format.h"
#include "pelk/logger.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <type_traits>
#include <vector>

namespace kavu_linux {

namespace {

const pelk::logger kbd_log("keyboard");
const pelk::logger load_log("load_keyboard");

constexpr uint64_t ks_shift_l = 0xFFE1;
constexpr uint64_t ks_shift_r = 0xFFE2;
constexpr uint64_t ks_alt_r = 0xFFEA;
constexpr uint64_t ks_tab = 0xFF09;
constexpr uint64_t ks_level3_shift = 0xFE03;
constexpr uint32_t shift_mask = 1;
constexpr uint32_t lock_mask = 2;
// Keycodes that are only taken when nothing else yields the keysym.
constexpr int avoided_keycodes[] = {203, 92, 205, 207, 204, 206};

bool verbose() { return kavu::log_on(kavu::log_encoder_out_kbd); }

std::string hex(uint64_t v) { return pelk::number_to_text(v, 16, '0', 0); }

// Builds log lines: string-like values are added as they are, others through std::to_string, which
// is why hex values are passed as text from hex.
class line {
public:
    explicit line(const char* pattern) : f_(pattern) {}
    template <typename T>
    line& operator%(const T& v) {
        if constexpr (std::is_convertible_v<T, std::string_view>)
            f_.add(v);
        else
            f_.add(std::to_string(v));
        return *this;
    }
    void to(const pelk::logger& log) const { log.log(f_.str()); }

private:
    pelk::runtime_format f_;
};

// A keycode of 0 means the key was not found in the keymap.
struct modifier_key {
    uint64_t keysym;
    uint32_t mask;
    uint8_t keycode;
};

// What one key event does: the keycodes to press and release, in order,
// and the pressed keys once they are.
struct key_plan {
    // Held keys: keycode to the keysym it was pressed for.
    std::map<uint8_t, uint64_t> pressed;
    // Key events in the order they are to be sent, each a keycode and whether it goes down.
    std::vector<std::pair<uint8_t, bool>> keys;
};

class xkb final : public linux_keyboard_handler {
public:
    // Without a display, display_ stays empty and key_event ignores every event.
    explicit xkb(XDG::IXDGStreamer* streamer) : streamer_(streamer) {
        if (streamer_) streamer_->add_ref();
        display_.reset(kavu::open_own_display());
        if (!display_) return;
        // Asked once here: XTest's first use on a connection asks the server,
        // and a key is queued where nothing may wait.
        int event_base = 0, xtest_error_base = 0, xtest_major = 0, xtest_minor = 0;
        XTestQueryExtension(display_.get(), &event_base, &xtest_error_base, &xtest_major, &xtest_minor);
        // XKB version asked for, passed in and out.
        int opcode = 0, error_base = 0, major = 1, minor = 0;
        if (XkbQueryExtension(display_.get(), &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
            // Subscribes to XKB notices so that map changes reach process_events as events.
            XkbSelectEvents(display_.get(), XkbUseCoreKbd, 7, 7);
            XkbSelectEventDetails(display_.get(), XkbUseCoreKbd, XkbStateNotify, 0x3FFF, 0x11);
        } else {
            // A base of 0 marks XKB as absent; load_keymap then fails and no press types anything.
            xkb_event_base_ = 0;
            kbd_log.log("cannot init kbx extension");
        }
    }

    ~xkb() override {
        // Clears the borrowed spare keycode back to no symbol; this needs keymap_, so it runs
        // before the keymap is freed, and the XSync sends it before the display closes.
        if (display_ && spare_ > 0 && keymap_) remap(static_cast<uint8_t>(spare_), 0);
        if (!pressed_.empty()) kbd_log.log("possible BUG: pressed keys not empty");
        if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
        if (display_ && !kavu::x_display_lost(display_.get())) XSync(display_.get(), False);
        display_.reset();
        if (streamer_) streamer_->release();
    }

    // Kind 0 is a keysym, pressed or released and held; kind 1 is a Unicode value, typed as a tap;
    // other kinds are ignored.
    void key_event(bool down, int32_t kind, uint32_t key, kavu::input_gate& gate) override {
        if (verbose())
            (line("received key: %1% %2% type: %3%") % hex(key) % (down ? "down" : "up") % kind).to(kbd_log);
        if (!display_ || kavu::x_display_lost(display_.get())) return;
        // The plan starts from a copy, so a refused gate leaves pressed_ untouched.
        key_plan plan{pressed_, {}};
        if (kind == 0) {
            if (down)
                press(key, false, plan);
            else
                release(key, plan);
        } else if (kind == 1) {
            const uint32_t keysym = unicode_to_keysym(key);
            if (keysym == 0) {
                kbd_log.log("cannot inject key");
                return;
            }
            if (verbose()) kbd_log.log_str("substitute with 0x%1%", hex(keysym));
            press(keysym, true, plan);
        } else {
            return;
        }
        hand_over(plan, gate);
        process_events();
    }

private:
    // Alt_R becomes the AltGr keysym learned from the keymap, which stays 0 until one is found.
    uint64_t replace_alt_r(uint64_t keysym) const { return keysym == ks_alt_r ? altgr_keysym_ : keysym; }

    // Everything that waits for the server is done by now: only the key
    // events themselves are queued while the gate decides.
    void hand_over(key_plan& plan, kavu::input_gate& gate) {
        // Only queued work happens inside the gate: the swap and XTest calls that do not wait for
        // the server. A refused gate drops the whole plan.
        const bool passed = gate.pass([&] {
            pressed_.swap(plan.pressed);
            if (!streamer_)
                for (const auto& [keycode, down] : plan.keys) XTestFakeKeyEvent(display_.get(), keycode, down, 0);
        });
        if (!passed) return;
        for (const auto& [keycode, down] : plan.keys) {
            if (verbose()) (line("inject keyCode %1% %2%") % int(keycode) % (down ? "down" : "up")).to(kbd_log);
            // The streamer is an outside library: called after the gate.
            if (streamer_) streamer_->key(keycode - 8, down ? 1 : 0, 1);
        }
    }

    // Takes the lowest keycode held for the keysym, since the map is ordered by keycode; release
    // touches neither the keymap nor the server. A keysym not held is logged and sends nothing.
    void release(uint64_t keysym, key_plan& plan) {
        keysym = replace_alt_r(keysym);
        for (auto it = plan.pressed.begin(); it != plan.pressed.end(); ++it) {
            if (it->second == keysym && keysym != 0) {
                const uint8_t keycode = it->first;
                plan.pressed.erase(it);
                inject(plan, keycode, false);
                return;
            }
        }
        kbd_log.log_str("release not found %1%", std::to_string(keysym));
    }

    void press(uint64_t keysym, bool tap, key_plan& plan) {
        keysym = replace_alt_r(keysym);
        // Draining events first sets keymap_stale_ on any mapping change, so load_keymap reads the
        // map the server is using.
        process_events();
        // A 0 keysym is never found: Alt_R before AltGr is known types nothing.
        if (keysym == 0 || !load_keymap()) return;
        const uint32_t held = learn_modifiers(plan.pressed);
        const std::vector<modifier_key> mods = modifier_table();

        // A modifier keysym is pressed on its own key and held, without any state search.
        for (const auto& m : mods) {
            if (m.keysym == keysym) {
                if (verbose())
                    (line("inject keyMod down=%1% kc=%2% ks=0x%3%") % 1 % int(m.keycode) % hex(keysym)).to(kbd_log);
                plan.pressed[m.keycode] = keysym;
                inject(plan, m.keycode, true);
                return;
            }
        }

        if (verbose())
            (line("findKey 0x%1%(%2%) state 0x%3%(%4%)") % hex(keysym) % keysym % hex(held) %
             modifier_mask_text(held))
                .to(kbd_log);
        // Example: held 0x1 (Shift) with altgr_mask_ 0x80 searches the states 0x1, 0x0, 0x81 and
        // 0x80, in that order. With no AltGr known the mask is 0 and the last two states repeat
        // the first two.
        const uint32_t altgr_toggled = (held & altgr_mask_) ? (held & ~altgr_mask_) : (held | altgr_mask_);
        uint32_t target = 0;
        int keycode = 0;
        for (const uint32_t state : {held, held ^ shift_mask, altgr_toggled, altgr_toggled ^ shift_mask}) {
            keycode = find_keycode(keysym, state);
            if (keycode != 0) {
                target = state;
                break;
            }
        }

        // Remapping is tried once per press: remap_allowed_ stops the nested press from remapping
        // again, so a keysym still not found there types nothing. A spare_ of -1 means no keycode
        // can be borrowed.
        if (keycode == 0) {
            if (!remap_allowed_) return;
            remap_allowed_ = false;
            if (spare_ == 0) spare_ = find_spare_keycode();
            if (spare_ > 0) {
                remap(static_cast<uint8_t>(spare_), keysym);
                // The nested press reads the keymap again, since remap marked it stale.
                press(keysym, tap, plan);
            }
            remap_allowed_ = true;
            return;
        }

        if (verbose()) (line("using: %1% 0x%2% %3%") % keycode % hex(target) % modifier_mask_text(target)).to(kbd_log);
        // Shift+Tab keeps its Shift.
        if (keysym == ks_tab && (held & shift_mask)) target |= shift_mask;

        const uint32_t diff = target ^ held;
        if (verbose()) (line("diff mod cur=%1% new=%2% diff=%3%") % held % target % diff).to(kbd_log);
        struct undo {
            bool down;
            modifier_key key;
        };
        std::vector<undo> undo_list;
        for (const auto& m : mods) {
            if ((m.mask & diff) == 0) continue;
            const bool should_be_down = (m.mask & target) != 0;
            // Only modifiers held through pressed keys can be released here; a Shift the server
            // holds for another source is not in pressed and is left alone. When both Shift rows
            // share a keycode, the second row sees the first's change and adds nothing.
            if (should_be_down != (plan.pressed.count(m.keycode) != 0)) {
                inject_modifier(plan, should_be_down, m);
                undo_list.push_back({!should_be_down, m});
            }
        }

        const auto code = static_cast<uint8_t>(keycode);
        inject(plan, code, true);
        // A tap goes down and up at once and is never recorded in pressed.
        if (tap) {
            inject(plan, code, false);
        } else {
            // The scan restarts from the beginning after each erase, because erasing invalidates
            // the iterator.
            for (auto it = plan.pressed.begin(); it != plan.pressed.end();) {
                if (it->first != code && it->second == keysym) {
                    kbd_log.log("clean duplicate key");
                    // The keysym is released once, from the new key: the
                    // old one goes up now or it stays down for good.
                    const uint8_t older = it->first;
                    plan.pressed.erase(it);
                    inject(plan, older, false);
                    it = plan.pressed.begin();
                } else {
                    ++it;
                }
            }
            plan.pressed[code] = keysym;
        }

        // Restores the modifiers in the order they were changed, after the key itself.
        for (const auto& u : undo_list) inject_modifier(plan, u.down, u.key);
    }

    // Drains what the server sent: keyboard mapping changes refresh Xlib's
    // copy and make the next press read the keymap again; errors of earlier
    // requests are logged and dropped.
    void process_events() {
        Display* d = display_.get();
        if (kavu::x_display_lost(d)) return;
        // The round trip makes sure every event and error caused by earlier requests has arrived
        // before draining.
        XSync(d, False);
        while (!kavu::x_display_lost(d) && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (verbose()) kbd_log.log_int("xevent: %1%", event.type);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                keymap_stale_ = true;
            } else if (xkb_event_base_ != 0 && event.type == xkb_event_base_) {
                const int xkb_type = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
                if (verbose()) kbd_log.log_int("xkbevent: %1%", xkb_type);
                if (xkb_type == XkbMapNotify || xkb_type == XkbNewKeyboardNotify) keymap_stale_ = true;
            }
        }
        if (const auto error = kavu::take_x_error(d))
            (line("X error %1% in request %2%") % error->error_code % error->request_code).to(kbd_log);
    }

    // The keymap is kept until the server reports a change (the events were
    // drained just before); the state is read every time.
    bool load_keymap() {
        if (xkb_event_base_ == 0) return false;
        if (keymap_stale_ || !keymap_) {
            if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
            // If the fetch fails, stale stays true and the next press tries again.
            keymap_ = XkbGetMap(display_.get(), 0x7F, XkbUseCoreKbd);
            keymap_stale_ = !keymap_ || !keymap_->map;
        }
        XkbStateRec state{};
        if (!keymap_ || !keymap_->map || XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) {
            load_log.log("cannot read the keymap");
            return false;
        }
        // Effective modifiers in the low 8 bits and the group in bits 13 and 14; e.g. Shift in
        // group 1 gives 0x2001.
        current_state_ = ((state.base_mods | state.latched_mods | state.locked_mods) & 0xFFu) |
                         ((static_cast<uint32_t>(state.group) << 13) & 0x6000u);
        return true;
    }

    // The held state: the current state plus the modifiers of keys we hold.
    uint32_t learn_modifiers(const std::map<uint8_t, uint64_t>& pressed) {
        uint32_t held = current_state_;
        shift_l_ = shift_r_ = 0;
        for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
            const uint32_t modmap = keymap_->map->modmap[kc];
            if (modmap == 0) continue;
            const auto code = static_cast<uint8_t>(kc);
            const auto it = pressed.find(code);
            if (it != pressed.end() && it->second != 0) held |= modmap;
            const int count = XkbKeyNumSyms(keymap_, kc);
            const KeySym* syms = XkbKeySymsPtr(keymap_, kc);
            for (int i = 0; i < count; ++i) {
                const KeySym ks = syms[i];
                if (ks == 0) continue;
                if (modmap == shift_mask) {
                    if (ks == ks_shift_l) shift_l_ = code;
                    if (ks == ks_shift_r) shift_r_ = code;
                } else if (ks == ks_level3_shift) {
                    altgr_ = code;
                    altgr_keysym_ = ks_level3_shift;
                    altgr_mask_ = modmap;
                }
            }
        }
        // Logged when keys we hold add modifier bits that the server's state lacks.
        if (held != current_state_)
            (line("possible bug in state 0x%1% != 0x%2%") % hex(held) % hex(current_state_)).to(load_log);
        if (verbose())
            (line("done 0x%1%(%2%)-%3% altgr=%4% shiftLR=%5%,%6%") % hex(current_state_) %
             modifier_mask_text(current_state_) % altgr_mask_ % int(altgr_) % int(shift_l_) % int(shift_r_))
                .to(load_log);
        // With only one Shift key found, both sides use it.
        if (shift_l_ == 0) shift_l_ = shift_r_;
        if (shift_r_ == 0) shift_r_ = shift_l_;
        return held;
    }

    // Rows whose key was not found are dropped, so AltGr is left out until the keymap names one.
    std::vector<modifier_key> modifier_table() const {
        std::vector<modifier_key> rows;
        for (const modifier_key& m : {modifier_key{ks_shift_l, shift_mask, shift_l_},
                                      modifier_key{ks_shift_r, shift_mask, shift_r_},
                                      modifier_key{altgr_keysym_, altgr_mask_, altgr_}})
            if (m.keycode != 0) rows.push_back(m);
        return rows;
    }

    // With Lock active and not consumed, the upper case is matched, as Lock would type it. Matches
    // are scanned upwards: the highest keycode not in avoided_keycodes wins, else the lowest
    // avoided one, else 0.
    int find_keycode(uint64_t keysym, uint32_t state) const {
        if (verbose()) (line(" search 0x%1%(%2%) state 0x%3%") % hex(keysym) % keysym % hex(state)).to(kbd_log);
        int best = 0;
        int best_avoided = 0;
        for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
            unsigned int consumed = 0;
            KeySym result = 0;
            XkbTranslateKeyCode(keymap_, static_cast<KeyCode>(kc), state, &consumed, &result);
            if (result != 0 && (state & lock_mask) && !(consumed & lock_mask)) {
                KeySym lower = 0, upper = 0;
                XConvertCase(result, &lower, &upper);
                result = upper;
            }
            if (result != keysym) continue;
            if (verbose()) (line(" found: %1% 0x%2%(%3%)") % kc % hex(state) % modifier_mask_text(state)).to(kbd_log);
            const bool avoided =
                std::find(std::begin(avoided_keycodes), std::end(avoided_keycodes), kc) != std::end(avoided_keycodes);
            if (!avoided)
                best = kc;
            else if (best_avoided == 0)
                best_avoided = kc;
        }
        return best != 0 ? best : best_avoided;
    }

    // Searches downward from the highest keycode for one with no groups, that is, no symbols; -1
    // if there is none.
    int find_spare_keycode() const {
        for (int kc = keymap_->max_key_code; kc >= keymap_->min_key_code; --kc)
            if (XkbKeyNumGroups(keymap_, kc) == 0) return kc;
        return -1;
    }

    // Column i gets the lower case when bits 0 and 1 of i agree: 0 lower, 1 upper, 2 upper, 3
    // lower, and so on up to 8 columns, at least 1. A keysym of 0 makes every column empty, which
    // unbinds the key.
    void remap(uint8_t keycode, uint64_t keysym) {
        KeySym lower = 0, upper = 0;
        if (keysym != 0) XConvertCase(keysym, &lower, &upper);
        if (verbose())
            (line("fake keycode %1% => 0x%2%, 0x%3%, 0x%4%") % int(keycode) % hex(keysym) % hex(lower) % hex(upper))
                .to(kbd_log);
        const int per_keycode = std::min(8, static_cast<int>(keymap_->map->num_syms));
        std::vector<KeySym> columns(static_cast<size_t>(std::max(per_keycode, 1)));
        for (size_t i = 0; i < columns.size(); ++i) columns[i] = (((i >> 1) & 1) == (i & 1)) ? lower : upper;
        XChangeKeyboardMapping(display_.get(), keycode, static_cast<int>(columns.size()), columns.data(), 1);
        // Our own change: read again whatever the server's notice says.
        keymap_stale_ = true;
    }

    // Keeps plan.pressed in step with the event so that later steps of the same plan see the
    // modifier's new state.
    void inject_modifier(key_plan& plan, bool down, const modifier_key& m) {
        if (verbose())
            (line("inject keyMod down=%1% kc=0x%2%(%3%)") % int(down) % hex(m.keycode) % int(m.keycode)).to(kbd_log);
        if (down)
            plan.pressed[m.keycode] = m.keysym;
        else
            plan.pressed.erase(m.keycode);
        inject(plan, m.keycode, down);
    }

    // A keycode of 0, such as an unknown modifier key, sends nothing.
    static void inject(key_plan& plan, uint8_t keycode, bool down) {
        if (keycode != 0) plan.keys.emplace_back(keycode, down);
    }

    XkbDescPtr keymap_ = nullptr;
    bool keymap_stale_ = true;  // the server reported a mapping change since the keymap was read
    kavu::own_display display_;
    // Held keys as committed by the last plan the gate passed.
    std::map<uint8_t, uint64_t> pressed_;
    // Holds one reference of its own, taken in the constructor and released in the destructor.
    XDG::IXDGStreamer* streamer_ = nullptr;
    int xkb_event_base_ = 0;
    uint8_t shift_l_ = 0, shift_r_ = 0, altgr_ = 0;
    uint64_t altgr_keysym_ = 0;
    uint32_t altgr_mask_ = 0;
    int32_t spare_ = 0;  // 0: not searched yet, -1: none
    // Guards press against remapping again during its nested call.
    bool remap_allowed_ = true;
    // Server modifier and group state, as built by load_keymap.
    uint32_t current_state_ = 0;
};

} // namespace

keyboard_handler_ref alloc_xtest_keyboard_handler() { return keyboard_handler_ref(new xkb(nullptr)); }

keyboard_handler_ref alloc_streamer_keyboard_handler(XDG::IXDGStreamer& streamer) {
    return keyboard_handler_ref(new xkb(&streamer));
}

// Names are joined without separators, e.g. 0x5 gives "SHIFTCONTROL"; 0 gives an empty string.
std::string modifier_mask_text(uint32_t mask) {
    static const char* const names[8] = {"SHIFT", "LOCK", "CONTROL", "MOD1", "MOD2", "MOD3", "MOD4", "MOD5"};
    std::string out;
    for (int i = 0; i < 8; ++i)
        if (mask & (1u << i)) out += names[i];
    return out;
}

} // namespace kavu_linux
