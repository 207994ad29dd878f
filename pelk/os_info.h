#pragma once
// Texts describing the operating system, for logs and crash reports. These
// run programs and may block up to 10 s per read: keep them off hot paths.

#include <cstdint>
#include <string>

namespace pelk {

// "uname <option>" without trailing line ends.
std::string uname_output(const std::string& option);
// lsb_release -d, then the /etc/*-release files, then /etc/debian_version;
// error_in("get_distro") when none answers.
std::string get_distro();
// "[distro: ][-o (]-s -r, -v, GNU libc <release> <version>[)]".
std::string os_description(bool distro_only);
// major * 65,536 + minor * 256 + patch; 0 when unreadable.
uint32_t libc_version();
uint32_t libc_version_from(const char* text);
// "0x" + hex of the kernel release and C library version; empty on error.
std::string os_version_code();
std::string os_version_code_from(const std::string& kernel_release, uint32_t libc);
// popen(command, "r") output without one trailing line end; empty when popen fails.
// Only for fixed commands: the text goes to the shell.
std::string read_command_output(const std::string& command);
// Host name split at the first ".".
void get_hostname(std::string& host, std::string& domain);
void split_hostname(const std::string& name, std::string& host, std::string& domain);

} // namespace pelk
