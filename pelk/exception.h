#pragma once
// The one exception type of the system and its message builders.

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace pelk {

class exception : public std::exception {
public:
    // The message of a default-constructed exception is ":"; builders append.
    exception() : message_(":") {}
    explicit exception(std::string message) : message_(std::move(message)) {}
    explicit exception(const char* message) : message_(message ? message : "") {}
    exception(exception&& other) noexcept;
    // Folds the source's detail stream into the source first.
    exception(const exception& other);
    exception& operator=(exception&& other) noexcept;
    exception& operator=(const exception& other);
    ~exception() override;

    // The detail stream, created on first use.
    std::ostringstream& stream();
    // The message, with any pending detail text folded in.
    const std::string& message() const;
    const char* what() const noexcept override;

    // The exception thrown by waits that time out ("/timeout").
    static exception init_timeout();

private:
    void fold() const;

    mutable std::string message_;
    mutable std::unique_ptr<std::ostringstream> stream_;
};

// ":Error in '<operation>'"
exception error_in(std::string_view operation);
// ":Error from '<function>' (called in '<caller>'): <detail>", without the
// caller part when it is null or empty.
exception error_from(const char* caller, const char* function, std::string_view detail);
exception errno_error(const char* caller, const char* function);
exception errno_error(const char* caller, const char* function, std::string_view context);

// "[context] " (when given), errno in decimal, ", " and its system text.
std::string errno_detail();
std::string errno_detail(std::string_view context);
// The system's text for an error number; empty when there is none.
std::string strerror_text(int error_number);
std::string last_error_text();

// Throws context + ":" + the dollar template of text rendered without arguments.
[[noreturn]] void throw_context_error(std::string_view context, const std::string& text);

} // namespace pelk
