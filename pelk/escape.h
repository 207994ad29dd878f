#pragma once
// Escaping for text leaving the program in another syntax: percent-encoding,
// query strings, HTML and quoted script strings.

#include <map>

class netbuf;
#include <string>
#include <string_view>

namespace pelk {

// mode 0 keeps A-Z, a-z, 0-9 and "_"; mode 1 also "-", "." and "~".
std::string url_encode(std::string_view s, int mode, bool space_as_plus);
std::string url_decode(std::string_view s, bool plus_as_space);
std::string url_decode(const std::string& s, bool plus_as_space);
std::string build_query(const std::map<std::string, std::string>& items, int mode);
std::map<std::string, std::string> parse_query(std::string_view text, char pair_sep, char kv_sep);

std::string html_escape(const std::string& s);
void html_escape_append(std::string& out, const std::string& s);

// The quoted script-string form of UTF-8 text: printable ASCII other than
// " & ' < > \ stays, every other UTF-16 unit becomes "\uXXXX".
void append_js_string(std::string& out, const std::string& s, bool catch_errors, bool double_quote);
// The same, written straight into room reserved at the end of the netbuf.
void append_js_string(netbuf& out, const std::string& s, bool catch_errors, bool double_quote);

// Replaces every occurrence of a non-empty what; false when nothing was replaced.
bool replace_all(std::string& s, const std::string& what, std::string_view with);
bool string_equals(const std::string& a, std::string_view b);

} // namespace pelk
