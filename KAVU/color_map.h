#pragma once
// Palettes: the colour of a palette index, and palettes laid out as a cube.

#include <cstdint>
#include <memory>

namespace kavu {

class ColorMap {
public:
    virtual ~ColorMap() = default;
    // Channels are 16-bit values (0..65535); an unknown index leaves them.
    virtual void lookup(uint32_t index, uint32_t& r, uint32_t& g, uint32_t& b) const = 0;
};

class ColorCube : public ColorMap {
public:
    // Without a table the cube makes and owns one in which each cell holds its
    // own position.
    ColorCube(int32_t n_red, int32_t n_green, int32_t n_blue, uint32_t* table = nullptr);
    ColorCube(const ColorCube&) = delete;
    ColorCube& operator=(const ColorCube&) = delete;
    ~ColorCube() override;

    int32_t size() const { return n_red * n_green * n_blue; }
    uint32_t pixel(uint32_t r, uint32_t g, uint32_t b) const {
        return table[b + (g + r * static_cast<uint32_t>(n_green)) * static_cast<uint32_t>(n_blue)];
    }
    void lookup(uint32_t index, uint32_t& r, uint32_t& g, uint32_t& b) const override;

    int32_t n_red;
    int32_t n_green;
    int32_t n_blue;
    uint32_t* table;
    bool owns_table;
};

// A palette the client must be told about (SetColourMapEntries).
struct color_map_entries {
    struct entry {
        uint16_t red;
        uint16_t green;
        uint16_t blue;
    };
    uint32_t first = 0;
    uint32_t count = 0;
    entry entries[256]{};
};

} // namespace kavu
