/*
 * Implements an exception whose text is a message string plus a detail stream that is created on
 * first use. The stream is folded into the message whenever the text is read or copied. The
 * builders here shape error messages from operation names, errno and the system's error text.
 */
#include "pelk/exception.h"

#include "pelk/strings.h"

#include <cerrno>
#include <cstring>

namespace pelk {

exception::exception(exception&& other) noexcept
    : message_(std::move(other.message_)), stream_(std::move(other.stream_)) {}

exception::exception(const exception& other) : std::exception(other) {
    // Folding first lets the copy carry the full text while holding no stream of its own.
    other.fold();
    message_ = other.message_;
}

exception& exception::operator=(exception&& other) noexcept {
    message_ = std::move(other.message_);
    stream_ = std::move(other.stream_);
    return *this;
}

exception& exception::operator=(const exception& other) {
    if (this != &other) {
        other.fold();
        message_ = other.message_;
        // Dropping the target's own stream keeps its pending detail from being appended to the
        // copied message.
        stream_.reset();
    }
    return *this;
}

exception::~exception() = default;

std::ostringstream& exception::stream() {
    if (!stream_) stream_ = std::make_unique<std::ostringstream>();
    return *stream_;
}

void exception::fold() const {
    if (stream_) {
        // Text streamed after a fold goes into a new stream and is appended at the next fold, so
        // the order of the text is kept.
        message_ += stream_->str();
        stream_.reset();
    }
}

const std::string& exception::message() const {
    fold();
    return message_;
}

const char* exception::what() const noexcept {
    try {
        return message().c_str();
    } catch (...) {
        // Folding can throw while allocating; the message is then returned without its pending
        // detail.
        return message_.c_str();
    }
}

exception exception::init_timeout() { return exception("/timeout"); }

exception error_in(std::string_view operation) {
    exception e;
    // Starts from the default ":", so error_in("md5") gives ":Error in 'md5'".
    e.stream() << "Error in '" << operation << "'";
    return e;
}

exception error_from(const char* caller, const char* function, std::string_view detail) {
    exception e;
    auto& s = e.stream();
    // A null function prints as empty quotes.
    s << "Error from '" << (function ? function : "");
    if (caller && *caller)
        s << "' (called in '" << caller << "'): ";
    else
        s << "': ";
    s << detail;
    return e;
}

exception errno_error(const char* caller, const char* function) {
    return error_from(caller, function, errno_detail());
}

exception errno_error(const char* caller, const char* function, std::string_view context) {
    return error_from(caller, function, errno_detail(context));
}

std::string errno_detail() {
    // errno is read before anything else can change it. Example with context "x" and errno 2: "[x]
    // 2, No such file or directory".
    const int e = errno;
    return std::to_string(e) + ", " + strerror_text(e);
}

std::string errno_detail(std::string_view context) {
    const int e = errno;
    std::string out;
    out.reserve(context.size() + 40);
    out += '[';
    out += context;
    out += "] ";
    out += std::to_string(e);
    out += ", ";
    out += strerror_text(e);
    return out;
}

std::string strerror_text(int error_number) {
    // Thread-safe, and null (rather than "Unknown error") for unknown numbers.
    const char* text = ::strerrordesc_np(error_number);
    return text ? std::string(text) : std::string();
}

std::string last_error_text() { return strerror_text(errno); }

void throw_context_error(std::string_view context, const std::string& text) {
    dollar_format f;
    f.set_text(text);
    // This message is built from a string, so it starts with the context and not with ":".
    std::string message(context);
    message += ':';
    message += f.str();
    throw exception(std::move(message));
}

} // namespace pelk
