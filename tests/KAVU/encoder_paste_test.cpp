// Input the viewer sends after its clipboard text reaches the desktop only
// once the desktop has the text, or once the wait for it is over.

#include "tests/KAVU/encoder_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <random>

namespace encoder_test {
namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

// Writes, in one list, what reached the desktop and each wait for the
// clipboard. The desktop takes a text at once, or only when the test lets it
// (the wait otherwise runs to its deadline).
class paste_driver final : public test_support::scripted_desktop_driver {
public:
    paste_driver() : scripted_desktop_driver(16, 8) {}

    bool await_clipboard(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) override {
        std::unique_lock lock(m_);
        log_.push_back("wait");
        bounds_.push_back({deadline - std::chrono::steady_clock::now(), deadline - handed_});
        ++waiting_;
        changed_.notify_all();
        if (!at_once_) changed_.wait_until(lock, cancel, deadline, [&] { return taken_; });
        --waiting_;
        changed_.notify_all();
        return !cancel.stop_requested();
    }
    void clipboard_event(const std::string& text) override {
        scripted_desktop_driver::clipboard_event(text);
        {
            std::lock_guard lock(m_);
            handed_ = std::chrono::steady_clock::now();
        }
        add("paste " + text);
    }
    void key_event(bool down, int32_t kind, uint32_t key) override {
        scripted_desktop_driver::key_event(down, kind, key);
        add("key " + std::to_string(key) + (down ? " down" : " up"));
    }
    void mouse_event(int32_t mask, const pelk_abi::Point& p) override {
        scripted_desktop_driver::mouse_event(mask, p);
        add("mouse " + std::to_string(mask));
    }
    // A real keyboard asks the desktop here, before its gate decides.
    void viewer_key_event(bool down, int32_t kind, uint32_t key, kavu::input_gate& gate) override {
        {
            std::lock_guard lock(m_);
            ++keys_offered_;
        }
        scripted_desktop_driver::viewer_key_event(down, kind, key, gate);
    }
    int keys_offered() {
        std::lock_guard lock(m_);
        return keys_offered_;
    }

    // Texts wait until take() from now on.
    void hold_texts() {
        std::lock_guard lock(m_);
        at_once_ = false;
    }
    void take() {
        std::lock_guard lock(m_);
        taken_ = true;
        changed_.notify_all();
    }
    bool waiting() {
        std::lock_guard lock(m_);
        return waiting_ != 0;
    }
    strings log() {
        std::lock_guard lock(m_);
        return log_;
    }
    // Each wait's deadline from when it was asked, and from the last text.
    struct bound {
        std::chrono::steady_clock::duration from_wait, from_text;
    };
    std::vector<bound> bounds() {
        std::lock_guard lock(m_);
        return bounds_;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(m_);
        log_.push_back(std::move(line));
    }

    std::mutex m_;  // guards everything below
    std::condition_variable_any changed_;
    bool at_once_ = true;
    bool taken_ = false;
    int waiting_ = 0;
    int keys_offered_ = 0;
    strings log_;
    std::chrono::steady_clock::time_point handed_;
    std::vector<bound> bounds_;
};

class encoder_paste : public encoder_fixture {
public:
    void SetUp() override {
        encoder_fixture::SetUp();
        desktop = pelk::make_refc<paste_driver>();
        driver = desktop;
    }
    // The log once the task thread has handled what was fed.
    strings settled_log() {
        enc->drain();
        return desktop->log();
    }

    pelk::refc_obj<paste_driver> desktop;
};

TEST_F(encoder_paste, input_after_a_paste_waits_for_the_text_and_a_paste_alone_waits_for_nothing) {
    const struct {
        const char* name;
        std::function<void(client_msg&)> send;
        strings want;
    } cases[] = {
        {"paste alone", [](client_msg& m) { m.cut(0, "a"); }, {"paste a"}},
        {"paste, key", [](client_msg& m) { m.cut(0, "a").key(true, 'v'); }, {"paste a", "wait", "key 118 down"}},
        {"paste, click", [](client_msg& m) { m.cut(0, "a").pointer(1, 2, 2); }, {"paste a", "wait", "mouse 1"}},
        {"two pastes, key",
         [](client_msg& m) { m.cut(0, "a").cut(0, "b").key(true, 'v'); },
         {"paste a", "paste b", "wait", "key 118 down"}},
        {"key, paste, keys",
         [](client_msg& m) { m.key(true, 'x').key(false, 'x').cut(0, "a").key(true, 'v').key(false, 'v'); },
         {"key 120 down", "key 120 up", "paste a", "wait", "key 118 down", "key 118 up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run(control());
        client_msg m;
        c.send(m);
        feed(m);
        EXPECT_TRUE(eventually([&] { return desktop->log().size() >= c.want.size(); }));
        EXPECT_EQ(settled_log(), c.want);
        // The whole second, counted from the text rather than from when the
        // waiting thread got to run.
        for (const auto bound : desktop->bounds()) {
            EXPECT_LE(bound.from_wait, 1s);
            EXPECT_GE(bound.from_text, 1s);
        }
        TearDown();
        enc.reset();
    }
}

TEST_F(encoder_paste, a_text_never_taken_holds_the_input_after_it_for_a_second_only) {
    run(control());
    desktop->hold_texts();
    const auto sent = std::chrono::steady_clock::now();
    feed(client_msg().cut(0, "a").key(true, 'v'));
    ASSERT_TRUE(eventually([&] { return desktop->log().size() == 3; }, 5000));
    const auto held = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(held, 900ms);
    EXPECT_LT(held, 3s);
    // Waited for once: the keys after it go on at once.
    feed(client_msg().key(false, 'v').key(true, 'w'));
    EXPECT_TRUE(eventually([&] { return desktop->log().size() == 5; }, 500));
    EXPECT_EQ(settled_log(), (strings{"paste a", "wait", "key 118 down", "key 118 up", "key 119 down"}));
}

// The wait holds no lock: the sharing side's withdrawal and close return at
// once and cut it short, and the input behind it is dropped. Withdrawing
// another kind leaves the key waiting.
TEST_F(encoder_paste, a_withdrawal_or_close_does_not_wait_for_a_paste_and_cuts_the_wait) {
    const struct {
        const char* name;
        std::function<void(encoder_paste&)> act;
        bool key_goes;
    } cases[] = {
        {"keyboard withdrawn",
         [](encoder_paste& t) {
             auto s = control();
             s.control_keyboard = false;
             t.enc->apply_settings(s);
         },
         false},
        {"closed", [](encoder_paste& t) { t.enc->close(); }, false},
        {"mouse withdrawn",
         [](encoder_paste& t) {
             auto s = control();
             s.control_mouse = false;
             t.enc->apply_settings(s);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run(control());
        desktop->hold_texts();
        feed(client_msg().cut(0, "a").key(true, 'v'));
        ASSERT_TRUE(eventually([&] { return desktop->waiting(); }));

        const auto asked = std::chrono::steady_clock::now();
        c.act(*this);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
        if (c.key_goes) {
            // Looked again, and waits on for the text.
            EXPECT_TRUE(eventually([&] { return desktop->log().size() == 3; }, 500));
            EXPECT_TRUE(desktop->waiting());
            desktop->take();
            EXPECT_TRUE(eventually([&] { return desktop->log().size() == 4; }, 500));
            EXPECT_EQ(settled_log(), (strings{"paste a", "wait", "wait", "key 118 down"}));
        } else {
            EXPECT_TRUE(eventually([&] { return !desktop->waiting(); }, 300));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(desktop->log(), (strings{"paste a", "wait"}));
        }
        TearDown();
        enc.reset();
    }
}

// Keys held behind a paste when the keyboard is withdrawn and granted again
// can no longer pass: they are dropped without reaching the driver, whose
// keyboard would ask the desktop for each. A key sent after the grant goes.
TEST_F(encoder_paste, keys_held_across_a_withdrawal_do_not_reach_the_driver) {
    run(control());
    desktop->hold_texts();
    client_msg m;
    m.cut(0, "a");
    for (int i = 0; i < 100; ++i) m.key(true, 'v').key(false, 'v');
    feed(m);
    ASSERT_TRUE(eventually([&] { return desktop->waiting(); }));
    auto withdrawn = control();
    withdrawn.control_keyboard = false;
    enc->apply_settings(withdrawn);
    enc->apply_settings(control());
    // Still behind the paste: it waits for the text, which comes.
    feed(client_msg().key(true, 'w'));
    desktop->take();
    EXPECT_TRUE(eventually([&] { return desktop->keys_offered() >= 1 && desktop->log().size() >= 4; }, 2000));
    EXPECT_EQ(settled_log(), (strings{"paste a", "wait", "wait", "key 119 down"}));
    EXPECT_EQ(desktop->keys_offered(), 1);
}

// A desktop that never takes the viewer's text, while the viewer asks for a
// picture every 20 ms and pastes and types every 100 ms for 5 s: the
// pictures go on at no less than half the rate of typing alone, and the
// keys are not held a second behind each paste, so none is left 2 s after
// the last.
TEST_F(encoder_paste, a_desktop_that_never_takes_a_paste_stalls_neither_the_picture_nor_the_keys) {
    run(control());
    desktop->hold_texts();
    uint32_t next_key = 0;
    // Pictures a second over length; sends a paste before each key when
    // pasting.
    const auto view_and_type = [&](bool pasting, std::chrono::milliseconds length) {
        const size_t grabs_before = desktop->grabs().size();
        const auto begin = std::chrono::steady_clock::now();
        for (int tick = 0; std::chrono::steady_clock::now() - begin < length; ++tick) {
            client_msg m;
            if (tick % 5 == 0) {
                const uint32_t key = 'a' + next_key++ % 26;
                if (pasting) m.cut(0, "never taken " + std::to_string(tick));
                m.key(true, key).key(false, key);
            }
            feed(m.request({0, 0, 16, 8}, 0));
            std::this_thread::sleep_until(begin + (tick + 1) * 20ms);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        return static_cast<double>(desktop->grabs().size() - grabs_before) / took.count();
    };
    const double typing = view_and_type(false, 2s);
    const double pasting = view_and_type(true, 5s);
    RecordProperty("pictures_a_second_typing", std::to_string(typing));
    RecordProperty("pictures_a_second_pasting", std::to_string(pasting));
    const size_t keys_sent = 2 * next_key;
    EXPECT_TRUE(eventually([&] { return desktop->keys().size() == keys_sent; }, 2000))
        << desktop->keys().size() << " of " << keys_sent << " keys reached the desktop 2 s after the last";
    EXPECT_GE(pasting, 0.5 * typing) << pasting << " pictures a second while pasting, " << typing << " without";
}

// Pastes, keys and clicks in random order, fed in pieces split anywhere: the
// desktop sees every event in order, and a wait before the first key or
// click after each run of pastes, wherever the batches split.
TEST_F(encoder_paste, random_input_split_anywhere_matches_a_plain_model) {
    for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        SetUp();
        run(control());
        std::mt19937 rng(seed);
        client_msg all;
        strings want;
        bool pasted = false;
        int32_t mask = 0;
        for (int i = 0; i < 300; ++i) {
            const int what = static_cast<int>(rng() % 3);
            if (what == 0) {
                const std::string text = "t" + std::to_string(i) + std::string(rng() % 40, 'x');
                all.cut(0, text);
                want.push_back("paste " + text);
                pasted = true;
                continue;
            }
            if (pasted) want.push_back("wait");
            pasted = false;
            if (what == 1) {
                const uint32_t key = 'a' + rng() % 26;
                all.key(true, key).key(false, key);
                want.push_back("key " + std::to_string(key) + " down");
                want.push_back("key " + std::to_string(key) + " up");
            } else {
                mask ^= 1;
                all.pointer(static_cast<uint8_t>(mask), static_cast<int>(rng() % 16), static_cast<int>(rng() % 8));
                want.push_back("mouse " + std::to_string(mask));
            }
        }
        const std::string bytes = all.take().to_string();
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 200);
            feed(client_msg().raw(bytes.substr(at, n)));
            at += n;
        }
        EXPECT_TRUE(eventually([&] { return desktop->log().size() >= want.size(); }));
        EXPECT_EQ(settled_log(), want);
        TearDown();
        enc.reset();
    }
}

// A desktop that takes each text after its own delay, or never: the wait
// for it ends early or at its deadline.
class delayed_paste_driver final : public test_support::scripted_desktop_driver {
public:
    delayed_paste_driver() : scripted_desktop_driver(16, 8) {}

    // The delay of each text handed over, in order; none: never taken.
    void plan(std::vector<std::optional<std::chrono::milliseconds>> delays) {
        std::lock_guard lock(m_);
        delays_ = std::move(delays);
    }
    bool await_clipboard(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) override {
        std::optional<std::chrono::milliseconds> delay;
        const auto began = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(m_);
            log_.push_back("wait");
            waiting_ = true;
            if (texts_ > 0 && texts_ <= delays_.size()) delay = delays_[texts_ - 1];
        }
        const auto until = delay ? std::min(deadline, handed_ + *delay) : deadline;
        std::mutex idle;
        std::unique_lock lock(idle);
        std::condition_variable_any().wait_until(lock, cancel, until, [] { return false; });
        std::lock_guard hold(m_);
        waiting_ = false;
        // What the encoder let the wait last, from count_from on: a busy
        // machine's lateness in waking this thread is not the encoder's.
        const auto from = std::max(began, count_from_);
        const auto to = std::min(std::chrono::steady_clock::now(), until);
        if (to > from) waited_ += to - from;
        return !cancel.stop_requested();
    }
    void clipboard_event(const std::string& text) override {
        scripted_desktop_driver::clipboard_event(text);
        std::lock_guard lock(m_);
        ++texts_;
        handed_ = std::chrono::steady_clock::now();
        add("paste " + text);
    }
    void key_event(bool down, int32_t kind, uint32_t key) override {
        scripted_desktop_driver::key_event(down, kind, key);
        std::lock_guard lock(m_);
        // The application would read the text before the last one.
        if (texts_ > 0 && texts_ <= delays_.size() && delays_[texts_ - 1] &&
            std::chrono::steady_clock::now() < handed_ + *delays_[texts_ - 1])
            ++before_text_;
        add("key " + std::to_string(key) + (down ? " down" : " up"));
    }
    void mouse_event(int32_t mask, const pelk_abi::Point& p) override {
        scripted_desktop_driver::mouse_event(mask, p);
        std::lock_guard lock(m_);
        add("mouse " + std::to_string(mask));
    }
    // Waits are counted in waited() only from then on.
    void count_from(std::chrono::steady_clock::time_point from) {
        std::lock_guard lock(m_);
        count_from_ = from;
    }
    // Keys that reached the desktop before it took the text sent before them.
    int keys_before_text() {
        std::lock_guard lock(m_);
        return before_text_;
    }
    strings log() {
        std::lock_guard lock(m_);
        return log_;
    }
    // Events that reached the desktop while a wait was out.
    int overlaps() {
        std::lock_guard lock(m_);
        return overlaps_;
    }
    // What the waits for texts lasted, in all.
    std::chrono::steady_clock::duration waited() {
        std::lock_guard lock(m_);
        return waited_;
    }

private:
    // With m_ held.
    void add(std::string line) {
        if (waiting_) ++overlaps_;
        log_.push_back(std::move(line));
    }

    std::mutex m_;  // guards everything below
    std::vector<std::optional<std::chrono::milliseconds>> delays_;
    size_t texts_ = 0;
    std::chrono::steady_clock::time_point handed_;
    bool waiting_ = false;
    int overlaps_ = 0;
    int before_text_ = 0;
    std::chrono::steady_clock::time_point count_from_;
    std::chrono::steady_clock::duration waited_{};
    strings log_;
};

// Random viewer input and what the desktop is to see of it, in order.
struct input_script {
    client_msg all;
    strings want;
    std::vector<std::optional<std::chrono::milliseconds>> delays;  // of each paste
    int32_t mask = 0;

    void paste(const std::string& text) {
        all.cut(0, text);
        want.push_back("paste " + text);
    }
    void key(std::mt19937& rng) {
        const uint32_t key = 'a' + rng() % 26;
        all.key(true, key).key(false, key);
        want.push_back("key " + std::to_string(key) + " down");
        want.push_back("key " + std::to_string(key) + " up");
    }
    void click(std::mt19937& rng) {
        mask ^= 1;
        all.pointer(static_cast<uint8_t>(mask), static_cast<int>(rng() % 16), static_cast<int>(rng() % 8));
        want.push_back("mouse " + std::to_string(mask));
    }
};

// What reached the desktop, without the waits.
strings delivered(delayed_paste_driver& desktop) {
    strings got;
    for (auto& line : desktop.log())
        if (line != "wait") got.push_back(line);
    return got;
}

// Pastes the desktop takes at once, a little later or never, keys, clicks
// and picture requests in random order, fed in pieces split anywhere, with
// the picture going on meanwhile: every paste, key and click reaches the
// desktop in the order sent, none while a wait is out, and each key or
// click after a paste comes after a wait unless the stream's budget was
// spent on texts never taken.
TEST_F(encoder_paste, held_input_reaches_the_desktop_in_order_whatever_the_desktop_takes) {
    for (const uint32_t seed : {11u, 12u, 13u, 14u}) {
        SCOPED_TRACE(seed);
        SetUp();
        auto delayed = pelk::make_refc<delayed_paste_driver>();
        driver = delayed;
        run(control());
        std::mt19937 rng(seed);
        input_script in;
        for (int i = 0; i < 200; ++i) {
            const int what = static_cast<int>(rng() % 8);
            if (what == 0) {
                in.paste("t" + std::to_string(i));
                const int how = static_cast<int>(rng() % 10);
                in.delays.push_back(how == 0 ? std::nullopt
                                             : std::optional(std::chrono::milliseconds(how < 5 ? 0 : how)));
            } else if (what <= 3) {
                in.key(rng);
            } else if (what <= 5) {
                in.click(rng);
            } else {
                in.all.request({0, 0, 16, 8}, 0);
            }
        }
        const strings& want = in.want;
        const auto& delays = in.delays;
        delayed->plan(delays);
        const size_t grabs_before = delayed->grabs().size();
        const std::string bytes = in.all.take().to_string();
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 100);
            feed(client_msg().raw(bytes.substr(at, n)));
            at += n;
            if (rng() % 8 == 0) std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(eventually([&] { return delivered(*delayed).size() >= want.size(); }, 30000));
        enc->drain();
        EXPECT_EQ(delivered(*delayed), want);
        EXPECT_EQ(delayed->overlaps(), 0);
        EXPECT_GT(delayed->grabs().size(), grabs_before) << "no picture";
        // Before the first texts never taken, each key or click after a
        // paste waited for it.
        const strings log = delayed->log();
        size_t text = 0;
        bool pasted = false;
        for (const auto& line : log) {
            if (line.rfind("paste ", 0) == 0) {
                if (text < delays.size() && !delays[text++]) break;
                pasted = true;
            } else if (line == "wait") {
                pasted = false;
            } else {
                EXPECT_FALSE(pasted) << line << " did not wait for the paste before it";
            }
        }
        TearDown();
        enc.reset();
    }
}

// Thousands of keys and clicks held behind pastes the desktop takes a
// little late, so that each hand-on runs over many tasks, with refreshes
// from the sharing side sent meanwhile: every event reaches the desktop in
// the order sent, none while a wait is out, and every refresh is answered.
TEST_F(encoder_paste, long_hand_ons_keep_the_order_and_answer_the_sharing_side) {
    for (const uint32_t seed : {31u, 32u, 33u}) {
        SCOPED_TRACE(seed);
        SetUp();
        auto delayed = pelk::make_refc<delayed_paste_driver>();
        driver = delayed;
        run(control());
        std::mt19937 rng(seed);
        input_script in;
        for (int i = 0; i < 3000; ++i) {
            const int what = static_cast<int>(rng() % 400);
            if (what == 0) {
                in.paste("t" + std::to_string(i));
                in.delays.push_back(std::chrono::milliseconds(20 + rng() % 60));
            } else if (what < 250) {
                in.key(rng);
            } else {
                in.click(rng);
            }
        }
        delayed->plan(in.delays);
        const std::string bytes = in.all.take().to_string();
        int refreshes = 0;
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 2000);
            feed(client_msg().raw(bytes.substr(at, n)));
            at += n;
            if (rng() % 4 == 0) {
                enc->refresh_driver();
                ++refreshes;
            }
        }
        EXPECT_TRUE(eventually([&] { return delivered(*delayed).size() >= in.want.size(); }, 30000));
        enc->drain();
        EXPECT_EQ(delivered(*delayed), in.want);
        EXPECT_EQ(delayed->overlaps(), 0);
        const strings calls = delayed->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh"), refreshes);
        TearDown();
        enc.reset();
    }
}

// Streams that run side by side, each over its own desktop, fed from one
// thread: a paste and a key every so often, for a while.
class paste_streams : public encoder_paste {
public:
    struct stream {
        std::string name;
        std::chrono::milliseconds every;
        pelk::refc_obj<delayed_paste_driver> desktop;
        pelk::refc_obj<recording_transport> transport;
        pelk::refc_obj<test_encoder> enc;
        size_t rounds = 0;
    };

    // One stream per take and interval; each text is taken after its take,
    // or never.
    void start(const std::vector<std::optional<std::chrono::milliseconds>>& takes,
               const std::vector<std::chrono::milliseconds>& intervals, std::chrono::seconds length) {
        for (const auto take : takes) {
            for (const auto every : intervals) {
                stream s;
                s.name = (take ? std::to_string(take->count()) + " ms" : std::string("never")) + ", every " +
                         std::to_string(every.count()) + " ms";
                s.every = every;
                s.rounds = static_cast<size_t>(length / every);
                s.desktop = pelk::make_refc<delayed_paste_driver>();
                s.desktop->plan(std::vector<std::optional<std::chrono::milliseconds>>(s.rounds, take));
                transport = pelk::make_refc<recording_transport>();
                driver = s.desktop;
                run(control());
                s.transport = transport;
                s.enc = std::exchange(enc, {});
                streams.push_back(std::move(s));
            }
        }
    }
    // Pastes and types round after round on every stream, on time.
    std::chrono::steady_clock::time_point paste_and_type() {
        const auto begin = std::chrono::steady_clock::now();
        for (auto& s : streams) s.desktop->count_from(begin + std::chrono::seconds(1));
        std::vector<size_t> next(streams.size(), 0);
        for (;;) {
            size_t due = streams.size();
            auto when = std::chrono::steady_clock::time_point::max();
            for (size_t i = 0; i < streams.size(); ++i) {
                if (next[i] == streams[i].rounds) continue;
                const auto at = begin + next[i] * streams[i].every;
                if (at < when) {
                    when = at;
                    due = i;
                }
            }
            if (due == streams.size()) return begin;
            std::this_thread::sleep_until(when);
            auto& s = streams[due];
            const size_t i = next[due]++;
            const uint32_t key = 'a' + i % 26;
            netbuf b = client_msg().cut(0, "t" + std::to_string(i)).key(true, key).key(false, key).take();
            s.enc->received(b);
        }
    }
    bool all_keys_in(stream& s, int within_ms) {
        return eventually([&] { return s.desktop->keys().size() == 2 * s.rounds; }, within_ms);
    }
    void TearDown() override {
        for (auto& s : streams) {
            enc = std::move(s.enc);
            transport = s.transport;
            encoder_paste::TearDown();
        }
        streams.clear();
        encoder_paste::TearDown();
    }

    std::vector<stream> streams;
};

// Desktops that take each text a little after it is handed over, while the
// viewer pastes and presses a key right behind it: no key reaches the
// desktop before the text it follows, so the application never reads the
// text before.
TEST_F(paste_streams, a_desktop_that_takes_texts_in_time_gets_no_key_before_its_text) {
    using namespace std::chrono;
    start({5ms, 15ms, 30ms, 60ms, 120ms, 250ms}, {250ms, 1000ms}, 12s);
    paste_and_type();
    for (auto& s : streams) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(all_keys_in(s, 5000)) << s.desktop->keys().size() << " of " << 2 * s.rounds << " keys in";
        EXPECT_EQ(s.desktop->keys_before_text(), 0);
    }
}

// A desktop that takes each text 900 ms after it is handed over, or never,
// while the viewer pastes and types a key every second, or every 100 ms, for
// 10 s: after the first second, the waits for the texts hold the keys at
// most 15% of the time, and every key is in within 2 s of the last.
TEST_F(paste_streams, a_desktop_that_takes_texts_late_or_never_holds_the_keys_a_small_share_of_the_time) {
    using namespace std::chrono;
    start({900ms, std::nullopt}, {1000ms, 100ms}, 10s);
    const auto begin = paste_and_type();
    for (auto& s : streams) {
        SCOPED_TRACE(s.name);
        const bool in = all_keys_in(s, 2000);
        // Over the time from the first second until the last key was in.
        const double share =
            duration<double>(s.desktop->waited()) / duration<double>(steady_clock::now() - begin - 1s);
        RecordProperty("wait_share " + s.name, std::to_string(share));
        EXPECT_TRUE(in) << s.desktop->keys().size() << " of " << 2 * s.rounds << " keys in 2 s after the last";
        EXPECT_LE(share, 0.15);
    }
}

} // namespace
} // namespace encoder_test
