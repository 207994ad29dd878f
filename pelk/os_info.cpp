/*
 * Builds text about the operating system, its distribution, kernel, C library and host name. It
 * runs uname and lsb_release as child processes, reads /etc release files, and asks glibc for its
 * version. get_distro and get_hostname throw error_in on failure. os_description and
 * os_version_code catch failures and fall back to less text or to an empty string.
 */
#include "pelk/os_info.h"

#include "pelk/child_process.h"
#include "pelk/exception.h"
#include "pelk/file.h"
#include "pelk/fs.h"

#include <cstdio>
#include <gnu/libc-version.h>
#include <unistd.h>
#include <vector>

namespace pelk {

namespace {

// Callback for child_process::read: context is the std::string being filled.
void append_text(void* context, const char* data, size_t length) {
    static_cast<std::string*>(context)->append(data, length);
}

// Whole output with a 10-second time-out per read.
std::string run_and_read(const std::string& program, const std::vector<std::string>& args) {
    child_process child(program, args);
    std::string out;
    // Repeats until read returns false; the callback does all the appending.
    while (child.read(&append_text, &out, 10)) {
    }
    return out;
}

void strip_line_ends(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool first_line_of(const std::string& path, std::string& line) {
    file f(path, file::read, false);
    // True only when the file opens and a line is read from it.
    return f.is_open() && f.read_line(line);
}

} // namespace

std::string uname_output(const std::string& option) {
    // Falls back to the bare program name when /usr/bin/uname is missing.
    const std::string program = file_exists("/usr/bin/uname") ? "/usr/bin/uname" : "uname";
    std::string out = run_and_read(program, {option});
    strip_line_ends(out);
    return out;
}

std::string get_distro() {
    if (file_exists("/usr/bin/lsb_release")) {
        try {
            std::string out = run_and_read("lsb_release", {"-d"});
            strip_line_ends(out);
            // "Description:\tExample Linux 1.0" keeps what follows the colon, and the trim then
            // gives "Example Linux 1.0".
            const size_t colon = out.find(':');
            if (colon != std::string::npos) out.erase(0, colon + 1);
            out = trim_blanks(out);
            // An empty answer, or any exception above, falls through to the release files.
            if (!out.empty()) return out;
        } catch (...) {
        }
    }
    // The first file that opens and yields a line wins, in this order.
    for (const char* name : {"os", "redhat", "SuSE", "mandrake"}) {
        std::string line;
        if (first_line_of(std::string("/etc/") + name + "-release", line)) return line;
    }
    std::string line;
    if (first_line_of("/etc/debian_version", line)) return "Debian " + line;
    throw error_in("get_distro");
}

std::string os_description(bool distro_only) {
    std::string distro;
    try {
        // On failure distro stays empty and the text is built from uname alone.
        distro = get_distro();
    } catch (...) {
    }
    // With distro_only but no distro, the full description is still returned.
    if (distro_only && !distro.empty()) return distro;
    const std::string o = uname_output("-o");
    std::string text = uname_output("-s") + " " + uname_output("-r") + ", " + uname_output("-v") + ", GNU libc " +
                       gnu_get_libc_release() + " " + gnu_get_libc_version();
    if (!o.empty()) text = o + " (" + text + ")";
    if (!distro.empty()) text = distro + ": " + text;
    return text;
}

uint32_t libc_version_from(const char* text) {
    unsigned major = 0, minor = 0, patch = 0;
    if (!text) return 0;
    // "2.31" fails the three-field scan; the two-field scan then gives 2 and 31 with patch 0, so
    // the result is 0x021f00.
    if (std::sscanf(text, "%u.%u.%u", &major, &minor, &patch) != 3) {
        patch = 0;
        if (std::sscanf(text, "%u.%u", &major, &minor) != 2) return 0;
    }
    return ((major & 0xffu) << 16) | ((minor & 0xffu) << 8) | (patch & 0xffu);
}

uint32_t libc_version() { return libc_version_from(gnu_get_libc_version()); }

std::string os_version_code_from(const std::string& kernel_release, uint32_t libc) {
    std::vector<uint64_t> parts;
    std::string digits;
    // Called at each non-digit and at the end, so every run of digits is one piece:
    // "5.15.0-91-generic" gives 5, 15, 0 and 91.
    auto flush = [&] {
        if (digits.empty()) return true;
        // Only the first four pieces count; longer digit runs than any part
        // can hold make the text unreadable.
        if (parts.size() < 4) {
            if (digits.size() > 6) return false;
            // Runs after the fourth piece are dropped without the length check.
            parts.push_back(std::stoull(digits));
        }
        digits.clear();
        return true;
    };
    for (char c : kernel_release) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (!flush()) {
            return {};
        }
    }
    if (!flush()) return {};
    // Missing pieces become 0, so "6.1" is read as 6, 1, 0, 0.
    parts.resize(4, 0);
    for (size_t i = 0; i < 3; ++i)
        if (parts[i] > 0xff) return {};
    if (parts[3] > 0xffff) return {};
    // For 5, 15, 0, 91: 0x500000000 | 0x0f000000 | 0x5b = 0x50f00005b.
    uint64_t code = (parts[0] << 32) | (parts[1] << 24) | (parts[2] << 16) | parts[3];
    // With libc 0x021f00 the example above becomes 0x50f00005b021f00; a libc of 0 leaves the code
    // unshifted.
    if (libc != 0) code = (code << 24) + libc;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(code));
    return buffer;
}

std::string os_version_code() {
    try {
        // Exceptions from running uname give an empty code.
        return os_version_code_from(uname_output("-r"), libc_version());
    } catch (...) {
        return {};
    }
}

std::string read_command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    // Removes at most one "\n" and then one "\r", so "a\r\n" becomes "a".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

// "build.example.org" gives host "build" and domain "example.org"; a name without a dot gives an
// empty domain.
void split_hostname(const std::string& name, std::string& host, std::string& domain) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
        host = name;
        domain.clear();
    } else {
        host = name.substr(0, dot);
        domain = name.substr(dot + 1);
    }
}

void get_hostname(std::string& host, std::string& domain) {
    char buffer[64];
    if (::gethostname(buffer, sizeof buffer) != 0) throw error_in("get_hostname");
    // gethostname need not terminate a name it truncated to the buffer size.
    buffer[sizeof buffer - 1] = '\0';
    split_hostname(buffer, host, domain);
}

} // namespace pelk
