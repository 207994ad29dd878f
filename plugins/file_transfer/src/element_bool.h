#pragma once
// Reading a truth value from a host element.

namespace veskjson {
class element;
}

namespace ft {

// A text (also one held in a netbuf) is true only when it is exactly "true";
// an integer only when it is 1. False for other kinds or a null element,
// with out left unchanged.
bool element_to_bool(const veskjson::element* e, bool& out);

} // namespace ft
