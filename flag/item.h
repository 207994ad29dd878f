#pragma once
// A feature flag declared by its dated ticket text and default value.
// The registry behind it grows with the flag store; until then an item reads
// its declared default unless a test pinned another value.

namespace flag {

class item {
public:
    // Called from static initialisers only; the text must be static.
    item(const char* text, bool default_value) noexcept
        : text_(text), default_(default_value) {}
    item(const item&) = delete;
    item& operator=(const item&) = delete;

    bool get() const;
    const char* text() const { return text_; }
    bool default_value() const { return default_; }

private:
    const char* text_;
    bool default_;
};

namespace testing {
// Pins the value every item with this text reads; unpin returns to the default.
void pin(const char* text, bool value);
void unpin(const char* text);
} // namespace testing

} // namespace flag
