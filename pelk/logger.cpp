/*
 * Turns a logger's text into one log line and hands it to log_output. Each typed log method
 * formats its pattern with one argument, either at run time or from a prepared descriptor, and
 * passes the result through emit, which writes at level 0. line composes the prefix, the name, ":
 * " and the text. written_size predicts the file bytes for that line without building it.
 */
#include "pelk/logger.h"

#include "pelk/log_sink.h"

namespace pelk {

bool log_switch = true;
int32_t log_level = 0;

// The level filter comes first: with log_level 0, level 0 passes and level 1 is dropped. A null or
// empty name skips composition and sends the caller's bytes unchanged, with no copy.
void logger::write_buffer(int level, const char* data, size_t length) const {
    if (level > log_level) return;
    if (!name_ || !*name_) {
        log_output(data, length);
        return;
    }
    const std::string composed = line(std::string_view(data, length));
    log_output(composed.data(), composed.size());
}

std::string logger::line(std::string_view text) const {
    if (!name_ || !*name_) return std::string(text);
    std::string out;
    const std::string_view name(name_);
    // Reserving the exact total (prefix, name, 2 for ": ", text) keeps the appends below from
    // reallocating. For example, prefix "a/", name "net" and 10 bytes of text reserve 17.
    out.reserve((prefix_ ? prefix_->size() : 0) + name.size() + 2 + text.size());
    if (prefix_) out += *prefix_;
    out += name;
    out += ": ";
    out += text;
    return out;
}

// Adds the escaped sizes of prefix and name, plus 2 for ": ", to log_written_size of the text,
// which already counts stamp, blank and line feed. The head stays 0 for a nameless logger,
// matching line returning the bare text.
size_t logger::written_size(std::string_view text) const {
    size_t head = 0;
    if (name_ && *name_) head = (prefix_ ? log_escaped_size(*prefix_) : 0) + log_escaped_size(name_) + 2;
    return log_written_size(text) + head;
}

namespace {
// Every typed log method ends here. f is a formatter whose str() yields the finished text, written
// at level 0, so only a negative log_level silences it.
template <typename F>
void emit(const logger& lg, F&& f) {
    lg.write(0, f.str());
}
} // namespace

// The runtime forms parse the pattern on each call. Values are turned into strings before add, and
// log_charp uses the nullable conversion where log_cstr does not.
void logger::log(std::string_view pattern) const { emit(*this, runtime_format(pattern)); }
void logger::log_int(std::string_view p, int32_t v) const {
    emit(*this, runtime_format(p).add(to_string_i32(v)));
}
void logger::log_u64(std::string_view p, uint64_t v) const {
    emit(*this, runtime_format(p).add(to_string_u64(v)));
}
void logger::log_bool(std::string_view p, bool v) const {
    emit(*this, runtime_format(p).add(to_string_u8(v)));
}
void logger::log_str(std::string_view p, std::string_view v) const {
    emit(*this, runtime_format(p).add(v));
}
void logger::log_cstr(std::string_view p, const char* v) const {
    emit(*this, runtime_format(p).add(to_string_cstr(v)));
}
void logger::log_charp(std::string_view p, const char* v) const {
    emit(*this, runtime_format(p).add(to_string_nullable_cstr(v)));
}

// The _pre forms mirror those above with a descriptor prepared through fmt<pattern>; the PELK_LOG
// macros choose between the two families.
void logger::log_pre(const format_descriptor& d) const { emit(*this, constexpr_format(d)); }
void logger::log_int_pre(const format_descriptor& d, int32_t v) const {
    emit(*this, constexpr_format(d).add(to_string_i32(v)));
}
void logger::log_u64_pre(const format_descriptor& d, uint64_t v) const {
    emit(*this, constexpr_format(d).add(to_string_u64(v)));
}
void logger::log_bool_pre(const format_descriptor& d, bool v) const {
    emit(*this, constexpr_format(d).add(to_string_u8(v)));
}
void logger::log_str_pre(const format_descriptor& d, std::string_view v) const {
    emit(*this, constexpr_format(d).add(v));
}
void logger::log_cstr_pre(const format_descriptor& d, const char* v) const {
    emit(*this, constexpr_format(d).add(to_string_cstr(v)));
}
void logger::log_charp_pre(const format_descriptor& d, const char* v) const {
    emit(*this, constexpr_format(d).add(to_string_nullable_cstr(v)));
}

} // namespace pelk
