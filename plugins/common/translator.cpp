/*
 * Translates user texts through the recorded host's translate operation, which delivers its answer
 * through copy_translation into a netbuf. get_translator hands out one process-wide callback that
 * looks up the host on every call, so it yields "" until set_host has run. tr_context adds
 * placeholder substitution from its arguments object and records each source and result there.
 */
#include "plugins/common/translator.h"

#include "pelk/abi/host.h"
#include "pelk/escape.h"
#include "pelk/netbuf.h"
#include "plugins/common/plugin_host.h"

namespace plugin {

namespace {

void copy_translation(void* out, void* handle) {
    // A null handle means the host wrote nothing, so out stays empty.
    if (handle) static_cast<netbuf*>(out)->assign_handle(handle);
}

class dummy final : public pelk::tr_callback {
public:
    void translate(std::string& out, const std::string& context, const std::string& text) override {
        out = translate_via_host(host(), context, text);
    }
    std::string text() const override { return {}; }
};

} // namespace

std::string translate_via_host(plugin_abi::host* h, const std::string& context, const std::string& text) {
    if (!h) return {};
    netbuf out;
    h->translate(context.c_str(), text.c_str(), 0, &copy_translation, &out);
    return out.to_string();
}

pelk::tr_callback* get_translator() {
    static pelk::tr_callback* const translator = new dummy;
    return translator;
}

tr_context::tr_context(pelk::tr_callback* translator, const std::string& context)
    : context_(context), translator_(translator) {
    arguments.set_object()["ctx"].set_string() = context;
}

std::string tr_context::translate(const std::string& key, const std::string& text) {
    std::string result;
    translator_->translate(result, context_, text);
    bool replaced = false;
    if (result.find('%') != std::string::npos) {
        for (const auto& [name, value] : arguments.set_object()) {
            // Only member names of at least three characters, starting and ending with '%', count
            // as placeholders.
            if (name.size() <= 2 || name.front() != '%' || name.back() != '%') continue;
            std::string with;
            value.get_string(with);
            replaced = pelk::replace_all(result, name, with) || replaced;
        }
    }
    // For example, key "title" with one replacement stores the source under "title_tr1" and the
    // result under "title".
    arguments.get_or_create(key + (replaced ? "_tr1" : "_tr")).set_string() = text;
    arguments.get_or_create(key).set_string() = result;
    return result;
}

} // namespace plugin
