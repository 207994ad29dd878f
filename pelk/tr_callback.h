#pragma once
// Translation of texts shown to the user; the plug-ins translate through
// their host.

#include <string>

namespace pelk {

class tr_callback {
public:
    virtual ~tr_callback() = default;
    // out := text translated in the context.
    virtual void translate(std::string& out, const std::string& context, const std::string& text) = 0;
    virtual std::string text() const = 0;

protected:
    tr_callback() = default;
    tr_callback(const tr_callback&) = default;
    tr_callback& operator=(const tr_callback&) = default;
};

} // namespace pelk
