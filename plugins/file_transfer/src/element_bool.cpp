/*
 * Reads a truth value from a host element of text, netbuf text or integer kind.
 */
#include "plugins/file_transfer/src/element_bool.h"

#include "pelk/json.h"
#include "pelk/netbuf.h"

namespace ft {

bool element_to_bool(const veskjson::element* e, bool& out) {
    if (!e) return false;
    switch (e->kind()) {
    case veskjson::element::string_kind:
        out = *e->text_payload() == "true";
        return true;
    case veskjson::element::netbuf_string_kind:
        out = netbuf(*e->netbuf_payload()).to_string() == "true";  // copied out: the element stays as it is
        return true;
    case veskjson::element::int_kind:
        // Any other integer, 0 or 2 alike, reads as false yet still counts as read.
        out = *e->int_ptr() == 1;
        return true;
    default:
        return false;
    }
}

} // namespace ft
