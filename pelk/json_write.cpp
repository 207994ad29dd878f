// The canonical written form and the value-stack encoding of elements. All
// walks keep their own stack, so deep trees cost heap, not call depth.

#include "pelk/escape.h"
#include "pelk/exception.h"
#include "pelk/json.h"
#include "pelk/json_arena.h"
#include "pelk/packet.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>

namespace veskjson {

namespace {

// Bytes the script-string form writes unchanged.
constexpr std::array<bool, 256> plain_table() {
    // Printable ASCII minus the quote, apostrophe, ampersand, angle brackets and backslash; a
    // string made only of these is written between bare quotes.
    std::array<bool, 256> t{};
    for (int c = 32; c <= 126; ++c) t[static_cast<size_t>(c)] = true;
    for (char c : {'"', '&', '\'', '<', '>', '\\'}) t[static_cast<unsigned char>(c)] = false;
    return t;
}
constexpr auto plain = plain_table();

// Text staged in a string and handed to the netbuf in large pieces; without
// a netbuf the string is the result.
class text_writer {
public:
    // Staging room is reserved only when pieces go to a netbuf; otherwise the string grows to the
    // whole result.
    explicit text_writer(netbuf* out) : out_(out) {
        if (out_) buf_.reserve(flush_size);
    }

    std::string& buffer() { return buf_; }

    void quoted(const std::string& s) {
        bool simple = true;
        for (unsigned char c : s) simple &= plain[c];
        if (simple) {
            buf_ += '"';
            buf_ += s;
            buf_ += '"';
        } else {
            pelk::append_js_string(buf_, s, true, true);
        }
        maybe_flush();
    }

    // 24 bytes hold any int64_t, the longest being the 20 characters of the minimum, so to_chars
    // cannot run out of room; no flush check follows.
    void integer(int64_t v) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v);
        buf_.append(digits, r.ptr);
    }

    void verbatim(const netbuf& nb) {
        if (out_) {
            // Staged text goes out first so the raw bytes land after it, in writing order.
            flush();
            if (&nb == out_) {
                // When the payload is the output netbuf itself, it is appended through a separate
                // netbuf object.
                netbuf again(nb);
                out_->append(again);
            } else {
                out_->append(nb);  // shared, not copied
            }
            return;
        }
        for (netbuf::chunk_iterator it(nb); it.valid(); it.next()) {
            const char* data;
            int32_t len;
            it.get(data, len);
            buf_.append(data, static_cast<size_t>(len));
        }
    }

    void maybe_flush() {
        if (out_ && buf_.size() >= flush_size) flush();
    }

    // Hands the staged text to the netbuf by move and reserves fresh room for the next piece.
    void flush() {
        if (!out_ || buf_.empty()) return;
        out_->append_string_move(buf_, true);
        buf_.reserve(flush_size);
    }

private:
    static constexpr size_t flush_size = 64 * 1024;
    netbuf* out_;
    std::string buf_;
};

// index serves array frames and it object frames; e is the container being written.
struct write_frame {
    const element* e;
    size_t index;
    element::object_t::const_iterator it;
};

// Writes root depth first without recursion: emit writes a scalar at once or opens a container and
// pushes its frame, and the loop writes the top frame's separators and children, closing it once
// exhausted. For [1,{"a":2}] the text grows as [, 1, a comma, {, "a":2, }, ].
void write_tree(const element& root, text_writer& w) {
    std::vector<write_frame> stack;
    // Writes a scalar, or opens a container and queues it.
    auto emit = [&](const element& e) {
        std::string& b = w.buffer();
        switch (e.kind()) {
        case element::null_kind: b += "null"; break;
        case element::int_kind: {
            int64_t v = 0;
            e.get_int(v);
            w.integer(v);
            break;
        }
        case element::string_kind: w.quoted(*e.text_payload()); break;
        // The netbuf payload is turned into a std::string so it can be checked and escaped like
        // any other string.
        case element::netbuf_string_kind: w.quoted(netbuf(*e.netbuf_payload()).to_string()); break;
        case element::raw_json_kind:
            // Raw JSON text is written unchanged, with no check of its content.
            b += *e.text_payload();
            w.maybe_flush();
            break;
        case element::netbuf_raw_json_kind: w.verbatim(*e.netbuf_payload()); break;
        case element::array_kind:
            b += '[';
            stack.push_back({&e, 0, {}});
            break;
        case element::object_kind:
            b += '{';
            stack.push_back({&e, 0, e.object_ptr()->begin()});
            break;
        default: throw pelk::error_in("to_javascript");
        }
    };
    emit(root);
    while (!stack.empty()) {
        write_frame& f = stack.back();
        std::string& b = w.buffer();
        if (const auto* a = f.e->array_ptr()) {
            if (f.index == a->size()) {
                b += ']';
                stack.pop_back();
                continue;
            }
            if (f.index > 0) b += ',';
            emit((*a)[f.index++]);  // may grow the stack: f is not used after this
        } else {
            const auto* o = f.e->object_ptr();
            if (f.it == o->end()) {
                b += '}';
                stack.pop_back();
                continue;
            }
            // f.it was advanced past the previous member, so only the first member comes without a
            // comma.
            if (f.it != o->begin()) b += ',';
            // The iterator is advanced before emit, which may push a frame and leave f dangling.
            const auto& member = *f.it++;
            w.quoted(member.first);
            w.buffer() += ':';
            emit(member.second);
        }
    }
    w.maybe_flush();
}

struct push_frame {
    const element* e;
    size_t index;                           // arrays: elements still to write, from the back
    element::object_t::const_iterator it;   // objects: the next member
    const std::string* pending_key;         // objects: written after its value
};

} // namespace

// write_tree leaves text under the flush size staged, so the final flush is needed to hand all of
// it to out.
void element::to_javascript(netbuf& out) const {
    text_writer w(&out);
    write_tree(*this, w);
    w.flush();
}

std::string element::to_javascript_string() const {
    text_writer w(nullptr);
    write_tree(*this, w);
    return std::move(w.buffer());
}

// Writes in the reverse of pop's reading order: pop reads a kind before its payload and a
// container's count before its members, so a scalar goes out payload then kind, a container its
// children then count then kind, array elements last to first and each member's value before its
// key.
void element::push(netbuf& out) const {
    std::vector<push_frame> stack;
    // A deque keeps earlier parsed elements at their addresses as more are added, since frames
    // point into them.
    std::deque<element> parsed;  // raw JSON values, alive while they are written
    auto emit = [&](const element& given) {
        const element* e = &given;
        // Raw JSON is parsed first and encoded as the values it holds, so pop never meets a raw
        // kind.
        if (e->kind_ == raw_json_kind || e->kind_ == netbuf_raw_json_kind) {
            element& p = parsed.emplace_back();
            if (e->kind_ == raw_json_kind) {
                p.parse(*static_cast<const std::string*>(e->payload_));
            } else {
                p.parse(netbuf(*static_cast<const netbuf*>(e->payload_)).to_string());
            }
            e = &p;
        }
        switch (e->kind_) {
        case null_kind: pelk::netbuf_push_int32(out, null_kind); break;
        case string_kind:
            pelk::netbuf_push_string(out, *static_cast<const std::string*>(e->payload_));
            pelk::netbuf_push_int32(out, string_kind);
            break;
        case netbuf_string_kind: {
            const auto& nb = *static_cast<const netbuf*>(e->payload_);
            if (&nb == &out) {
                pelk::netbuf_push_netbuf(out, netbuf(nb));
            } else {
                pelk::netbuf_push_netbuf(out, nb);
            }
            // Both string kinds share one tag; pop picks the payload form from keep_netbuf.
            pelk::netbuf_push_int32(out, string_kind);
            break;
        }
        case int_kind:
            pelk::netbuf_push_int64(out, *static_cast<const int64_t*>(e->payload_));
            pelk::netbuf_push_int32(out, int_kind);
            break;
        // index starts at the size and counts down, so elements go out last to first.
        case array_kind: stack.push_back({e, e->array_ptr()->size(), {}, nullptr}); break;
        case object_kind: stack.push_back({e, 0, e->object_ptr()->begin(), nullptr}); break;
        default: throw pelk::error_in("push");
        }
    };
    emit(*this);
    while (!stack.empty()) {
        push_frame& f = stack.back();
        if (const auto* a = f.e->array_ptr()) {
            if (f.index == 0) {
                // Count and tag go after all children, the reverse of pop reading them first.
                pelk::netbuf_push_size(out, a->size());
                pelk::netbuf_push_int32(out, array_kind);
                stack.pop_back();
                continue;
            }
            emit((*a)[--f.index]);  // may grow the stack: f is not used after this
            continue;
        }
        const auto* o = f.e->object_ptr();
        // Coming back to this frame means the previous member's value, nested parts included, is
        // written, so its key follows now; for {"a":[1]} the order is 1, int tag, count 1, array
        // tag, key a, count 1, object tag.
        if (f.pending_key) {
            pelk::netbuf_push_string(out, *f.pending_key);
            f.pending_key = nullptr;
        }
        if (f.it == o->end()) {
            pelk::netbuf_push_size(out, o->size());
            pelk::netbuf_push_int32(out, object_kind);
            stack.pop_back();
            continue;
        }
        const auto& member = *f.it++;
        f.pending_key = &member.first;
        emit(member.second);
    }
}

// Replaces this element with the value read from in. A container pushes a frame holding its child
// count, and the loop reads that many children into it before popping; keep_netbuf keeps string
// payloads as netbufs rather than converting them to std::string.
void element::pop(netbuf& in, bool keep_netbuf) {
    struct frame {
        element* e;
        uint64_t left;
    };
    std::vector<frame> stack;
    payload_arena arena(static_cast<size_t>(std::max(in.size(), 0)));
    auto read_into = [&](element& e) {
        int32_t kind = 0;
        pelk::netbuf_pop_int32(in, kind);
        switch (kind) {
        case null_kind: break;
        case string_kind: {
            netbuf text;
            pelk::netbuf_pop_netbuf(in, text);
            if (keep_netbuf) {
                arena.set_netbuf_string(e) = std::move(text);
            } else {
                arena.set_string(e) = text.to_string();
            }
            break;
        }
        case int_kind: {
            int64_t v = 0;
            pelk::netbuf_pop_int64(in, v);
            arena.set_int(e) = v;
            break;
        }
        case array_kind:
        case object_kind: {
            uint64_t count = 0;
            pelk::netbuf_pop_size(in, count);
            // Nesting deeper than max_depth is rejected as a packet parse error before the
            // container is set up.
            if (stack.size() >= max_depth) throw pelk::exception(pelk::packet_parse_error);
            // No room is reserved from the count: it is peer data, and
            // nested containers would each claim the same remaining bytes.
            if (kind == array_kind) {
                arena.set_array(e);
            } else {
                arena.set_object(e);
            }
            stack.push_back({&e, count});
            break;
        }
        default: throw pelk::error_in("pop");
        }
    };
    read_into(*this);
    while (!stack.empty()) {
        frame& f = stack.back();
        if (f.left == 0) {
            stack.pop_back();
            continue;
        }
        --f.left;
        element* e = f.e;
        if (auto* a = e->array_ptr()) {
            a->emplace_back();
            read_into(a->back());  // nothing else touches this array meanwhile
        } else {
            std::string key;
            pelk::netbuf_pop_string(in, key);
            // operator[] finds or adds the member; the key is read before its value, matching
            // push's order.
            element& member = (*e->object_ptr())[key];
            member.clear();  // a repeated key: the entry read last wins
            read_into(member);
        }
    }
}

} // namespace veskjson
