#pragma once
// A file's whole content, or "missing" when it cannot be read.

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

inline std::string file_bytes(const std::string& path) {
    std::error_code ec;
    std::string out(static_cast<size_t>(std::filesystem::file_size(path, ec)), '\0');
    if (ec) return "missing";
    std::ifstream(path, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

} // namespace test_support
