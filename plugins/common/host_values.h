#pragma once
// The plug-in's own value tables, and reading values the host hands over.
// Handles of the plug-in's tables: string reader const std::string*, string
// writer std::string*, element reader const veskjson::element*, array reader
// const element::array_t*, object reader const element::object_t*, string map
// reader const std::map<std::string, std::string>*, element writer
// veskjson::element*, int reader/writer int32_t*, value receiver a handle
// from new_receiver.

#include "pelk/abi/values.h"
#include "pelk/fut.h"
#include "pelk/json.h"

#include <functional>
#include <map>
#include <string>

namespace plugin {

extern const pelk_abi::string_reader string_reader_table;
extern const pelk_abi::string_writer string_writer_table;
extern const pelk_abi::element_reader element_reader_table;
extern const pelk_abi::array_reader array_reader_table;
extern const pelk_abi::object_reader object_reader_table;
extern const pelk_abi::string_map_reader string_map_reader_table;
extern const pelk_abi::element_writer element_writer_table;
extern const pelk_abi::int_reader int_reader_table;
extern const pelk_abi::int_writer int_writer_table;
extern const pelk_abi::value_receiver value_receiver_table;

using string_map = std::map<std::string, std::string>;

// A text handed as {table, handle}: size first, then data. A null table or
// handle reads as "".
std::string string_from_host(const pelk_abi::string_reader* table, const void* handle);

// Replaces out with the value handed as {table, handle} (a table laid out as
// element_reader). A kind outside 0 to 7 throws error_in("make").
void element_from_host(const pelk_abi::element_reader* table, const void* handle, veskjson::element& out);

// A new receiver handle on the future, released through the table's release.
void* new_receiver(const pelk::fut<veskjson::element>& future);

// Calls fn once the future is answered (at once when it already is), on the
// answering thread. A future abandoned unanswered still gets its call.
// The callback gets the future as an input that does not keep it completable.
using answered_fn = std::function<void(const pelk::fut_arg<veskjson::element>& future)>;
void when_answered(const pelk::fut<veskjson::element>& future, answered_fn fn);
// The same for an integer future: fn runs once it is set or has failed.
using settled_fn = std::function<void(const pelk::fut_arg<int>& future)>;
void when_settled(const pelk::fut<int>& future, settled_fn fn);

// Hands the future's outcome to a receiver {table, handle}: a value through
// deliver, a failure through fail with its text; pending fails with
// "fut not set". Nothing is thrown.
void forward_outcome(const pelk::fut_arg<veskjson::element>& future, const pelk_abi::value_receiver* table,
                     void* handle) noexcept;

} // namespace plugin
