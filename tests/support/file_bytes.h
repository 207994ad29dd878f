#pragma once
// A file's whole content, or "missing" when it cannot be read; a file
// written with its folders; bytes that do not compress.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace test_support {

inline std::string file_bytes(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::file_size(path, ec);
    if (ec) return "missing";
    // To its end, not to the size it states: the kernel's files state 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The same bytes for the same seed.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

} // namespace test_support
