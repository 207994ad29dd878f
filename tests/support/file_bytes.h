#pragma once
// A file's whole content, or "missing" when it cannot be read.

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

inline std::string file_bytes(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return "missing";
    std::string out(static_cast<size_t>(size), '\0');
    std::ifstream(path, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

} // namespace test_support
