#pragma once
// Quality presets: the viewer picks one by name and the decoder turns it into
// the pixel format it asks for, the encoding at the head of its SetEncodings
// list, the colour reduction and the lossy permission of its requests.

#include "KAVU/pixel_format.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavu {

struct quality_preset {
    const char* name;
    const char* description;  // null: selectable by name but not offered
    int32_t encoding;         // enc_zrle or enc_jpg
    int32_t level;            // usage-profile level, 0 to 12
    int32_t bpp;
    int32_t depth;
    int32_t true_colour;
    int32_t blue_max, green_max, red_max;
    int32_t blue_shift, green_shift, red_shift;
    int32_t reduce;  // colour-reduction level of the update request
    int32_t lossy;
    int32_t spare;
};

// The fixed table, ended by a row of zeros (null name).
const quality_preset* quality_presets();

// The first row whose name equals name exactly; null when none does.
const quality_preset* find_quality_preset(const std::string& name);

// Little-endian, with the row's depth, true-colour flag and channels.
PixelFormat preset_pixel_format(const quality_preset& preset);

// Empties presets, then appends {"id": name, "text": description} for every
// described row, in table order.
void list_quality_presets(std::vector<std::map<std::string, std::string>>& presets);

// The decoder's pending request: what its next request batch asks for.
struct quality_request {
    quality_request() { format.bpp = 0; }

    bool format_pending() const { return format.bpp != 0; }

    PixelFormat format;     // bpp 0: no format request pending
    int32_t encoding = 0;   // 0: no SetEncodings pending
    bool lossy = false;
    int32_t reduce = 0;

    // Selects the preset by name (logged; an empty or unknown name changes
    // nothing). Returns the level the usage profile switches to when the
    // preset's format becomes the requested one.
    std::optional<int32_t> set_quality(const std::string& name);

    // The encoding is always taken, so the next batch sends SetEncodings and
    // asks for a full refresh; the format only when it differs from the
    // pending one. Returns level when the format was taken.
    std::optional<int32_t> request_format(const PixelFormat& requested, int32_t requested_encoding,
                                          int32_t level);
};

} // namespace kavu
