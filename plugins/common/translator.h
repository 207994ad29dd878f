#pragma once
// Texts for the user, translated by the host, and translation contexts that
// fill "%name%" placeholders and record what they translated.

#include "pelk/json.h"
#include "pelk/tr_callback.h"

#include <string>

namespace plugin_abi {
class host;
}

namespace plugin {

// The translation of text in the context through the host's translate
// operation; "" without a host or when it wrote nothing.
std::string translate_via_host(plugin_abi::host* host, const std::string& context, const std::string& text);

// One translator for the process, over the recorded host; never freed.
pelk::tr_callback* get_translator();

class tr_context {
public:
    // translator is not owned.
    tr_context(pelk::tr_callback* translator, const std::string& context);

    // The translation with every "%name%" member of arguments replaced (left
    // to right, inserted text not rescanned); records it under key and the
    // source under key + "_tr1" when a placeholder was replaced, else "_tr".
    std::string translate(const std::string& key, const std::string& text);

    // Always an object: "ctx", placeholder values, recorded translations.
    veskjson::element arguments;

private:
    std::string context_;
    pelk::tr_callback* translator_;
};

} // namespace plugin
