#pragma once
// The resolution pick over the monitor objects as the options callback
// receives them: local {"w", "h", "scale"}, remote {"values": [{"w", "h"}], "scale"}.

#include "KAVU/resolution_pick.h"
#include "pelk/json.h"

#include <optional>

namespace kavu {

// The member as an int32; empty when absent, not an integer or out of range.
std::optional<int32_t> get_int32(const veskjson::element& object, const char* member);
// Sets the object's members "w" and "h" (making it an object first).
void size_to_json(veskjson::element& object, int32_t w, int32_t h);

bool pick_fitting_resolution(const veskjson::element& local, const veskjson::element& remote, bool rescale,
                             int32_t& out_w, int32_t& out_h);

} // namespace kavu
