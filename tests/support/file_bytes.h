#pragma once
// A file's whole content, or "missing" when it cannot be read; a file
// written with its folders; bytes that do not compress.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// Whether two readable files hold the same bytes, compared piece by piece:
// large files cost neither their size in memory nor copies of it.
inline bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(size_t{1} << 20), q(p.size());
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        const std::streamsize n = x.gcount();
        if (n != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(n)) != 0) return false;
        if (n < static_cast<std::streamsize>(p.size())) return x.eof() && y.eof();
    }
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
