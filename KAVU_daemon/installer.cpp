/*
 * Loads a package manifest, verifies it, and reads every file it lists into memory before anything
 * is written. The package_ifc object then writes those files below the package folder through
 * folder descriptors, runs the manifest's "prepare" commands and writes the installed manifest
 * last. load_package builds the object and calls load, which checks each entry's destination,
 * reads single files (hash-checked, opened with the caller's rights when given) or expands
 * patterns from root-only folders, and keeps a running size total. write relies on the state load
 * filled in; when it fails in update mode, the folder is deleted, with retries for up to two
 * seconds.
 */
#include "KAVU_daemon/installer.h"

#include "KAVU_daemon/beneath.h"
#include "KAVU_daemon/command_entry.h"
#include "KAVU_daemon/flags.h"
#include "KAVU_daemon/installation.h"
#include "KAVU_daemon/line_error.h"
#include "KAVU_daemon/manifest_store.h"
#include "KAVU_daemon/os_fs.h"
#include "KAVU_daemon/package.h"
#include "KAVU_daemon/regular_file.h"
#include "KAVU_daemon/trusted_file.h"
#include "KAVU_daemon/verify.h"
#include "pelk/config.h"
#include "pelk/fs.h"
#include "pelk/logger.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace daemon_impl {

namespace {

using daemon_client::make_error;

const pelk::logger lg("installer");

// A path that stays below the folder it is joined to.
bool stays_inside(const std::string& path) {
    // Refuses absolute paths, then walks each '/'-separated component and refuses any that is
    // exactly ".."; "a/../b" fails at its second component while "a..b" passes. An empty path
    // passes and means the folder itself.
    if (!path.empty() && path[0] == '/') return false;
    size_t start = 0;
    // The "<=" also visits the empty component after a trailing slash; start then jumps past the
    // size and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

std::string last_component(const std::string& path) {
    // "a/b/" gives "", which is_file_name then refuses.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name a file can be written under: not empty, "." or "..".
bool is_file_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The destination folder of an entry: "dst", else the folder part of "src"
// ("." counts as none).
std::string destination_of(const file_entry& e) {
    // With no "dst", "bin/tool" lands in "bin", while "tool" and "./tool" land at the package
    // root.
    if (!e.dst.empty()) return e.dst;
    const size_t slash = e.src.rfind('/');
    if (slash == std::string::npos) return "";
    std::string dst = e.src.substr(0, slash);
    return dst == "." ? "" : dst;
}

// Set through detail::set_package_read_hook; it is loaded once per file read, and null means no
// hook.
std::atomic<void (*)(const std::string&)> read_hook{nullptr};

// Joins without escaping; used only to build a log line.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += ",";
        out += p;
    }
    return out;
}

// One file held in memory, with whether the source had any execute bit set.
struct file_data {
    netbuf content;
    bool executable = false;
};

class package_ifc final : public package_installer {
public:
    // The rights are copied, so the caller's pointer need not outlive the installer.
    package_ifc(const std::string& manifest_path, const fs_rights* caller) : manifest_path_(manifest_path) {
        if (caller) caller_ = *caller;
    }

    // manifest_fd: the manifest already opened, or -1 to open it by its path.
    void load(int manifest_fd) {
        if (manifest_fd == -1)
            daemon_client::read_package(manifest_, manifest_path_);
        else
            daemon_client::read_package_from(manifest_, manifest_path_, manifest_fd);
        // The manifest is verified before any entry is used, so the per-file hashes checked later
        // come from a verified document.
        verifier.verify_package(manifest_);
        // All entry sources are resolved against this folder.
        source_ = source_folder(manifest_path_, manifest_);
        // Every name is checked before the first file is read.
        for (const file_entry& e : file_entries(manifest_)) {
            log_args(lg, "check %1% (dst:%2% hash:%3%) ...", e.src, e.dst, e.hash.empty() ? "0" : "1");
            const std::string dst = destination_of(e);
            // An entry with a hash, or without '*', names one file. Only an unhashed entry
            // containing '*' is expanded as a pattern, so a hashed entry's '*' is taken literally.
            if (!e.hash.empty() || e.src.find('*') == std::string::npos)
                read_one(e.src, dst, e.hash);
            else
                read_pattern(e.src, dst);
        }
        // The id and folder are set only after every file was read and checked.
        id_ = daemon_client::package_id_of(manifest_);
        folder_ = daemon_service::installation::get().package_dir(id_);
    }

    bool is_installed() override {
        // In update mode, installed means the installed manifest exists, since it is written last.
        // Otherwise any folder at the package path counts, and a check that throws counts as not
        // installed.
        if (daemon_flags::setup_timeout.get()) return package_manifest_present(id_);
        try {
            return !folder_.empty() && exists(folder_) && !is_file(folder_);
        } catch (...) {
            return false;
        }
    }

    void write() override {
        PELK_LOG_ARG(lg, str, "writing package: %1%", folder_);
        if (is_installed()) {
            PELK_LOG(lg, "already installed");
            return;
        }
        // Without update mode the tree is simply created. In update mode a folder without a
        // manifest is a leftover: it is renamed to "<folder>_<seconds>_<pid>" first, so the
        // package path is free even when deleting the renamed copy fails.
        const bool update = daemon_flags::setup_timeout.get();
        if (!update) {
            create_directory_tree(folder_);
        } else if (exists(folder_) && !is_file(folder_)) {
            // A stale, incomplete installation.
            PELK_LOG(lg, "pkg already on disk");
            const std::string aside = folder_ + "_" + std::to_string(std::time(nullptr)) + "_" +
                                      std::to_string(::getpid());
            move_file(folder_, aside);
            try {
                delete_recursive(aside);
            } catch (...) {
            }
        }
        // Any failure while writing triggers clean_up, and then the original error is rethrown.
        try {
            write_files();
        } catch (...) {
            clean_up(update);
            throw;
        }
    }

    std::string folder() override { return folder_; }
    std::string id() override { return id_; }

    void remove() override {
        // The id is known only once load has finished.
        if (id_.empty()) throw make_error("not installed", 394);
        delete_recursive(folder_);
    }

private:
    void read_pattern(const std::string& src, const std::string& dst) {
        // Recurses through folders. It gives each file's destination and source relative to
        // source_ to read_one, with no hash, so every match goes through read_trusted_file.
        log_args(lg, "dir %1%%2%", source_, "/" + src);
        const std::string prefix = source_ + "/";
        // Folders are listed only where no one but root can have put names.
        std::vector<std::string> matches;
        // The source folder is escaped so that only the entry's own text acts as a pattern. No
        // match, or a listing refused as untrusted, fails with 130.
        if (!list_trusted(pelk::glob_escape(prefix) + src, matches)) {
            PELK_LOG(lg, "file does not exist");
            throw make_error("file does not exist", 130);
        }
        for (const std::string& match : matches) {
            // The prefix is stripped so paths are relative to source_; a match outside the prefix
            // is kept whole.
            const std::string relative =
                match.compare(0, prefix.size(), prefix) == 0 ? match.substr(prefix.size()) : match;
            struct stat st {};
            // lstat does not follow links, so a linked folder is never descended into. Matches
            // that vanish are skipped, and so are matches that are neither folder, file nor link.
            if (::lstat(match.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // A match is only ever its own name, never a pattern again.
                const std::string name = last_component(relative);
                read_pattern(pelk::glob_escape(relative) + "/*", dst.empty() ? name : dst + "/" + name);
            } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
                // A link is read as a file, and refused there.
                read_one(relative, dst, "");
            }
        }
    }

    void read_one(const std::string& path, const std::string& dst, const std::string& hash) {
        // The destination is the last source component below dst. For "bin/tool" with dst "opt" it
        // is "opt/tool".
        const std::string name = dst.empty() ? last_component(path) : dst + "/" + last_component(path);
        // Names from a pattern's matches were not known up front.
        if (!stays_inside(name) || !is_file_name(last_component(name))) throw make_error("invalid destination", 240);
        const std::string source = source_ + "/" + path;
        if (hash.empty() && files_.count(name)) {
            PELK_LOG_ARG(lg, str, "skip file %1%", source);
            return;
        }
        log_args(lg, "read file %1% -> %2%", source, name);
        if (auto hook = read_hook.load()) hook(source);
        file_data f;
        bool ok = false;
        if (!hash.empty()) {
            // Checked against the hash in memory, so the open may follow
            // links, but only as far as the caller could go itself: no
            // answer tells it what a path it cannot open holds.
            struct stat st {};
            open_failure why = open_failure::none;
            // With caller rights, the open runs with those rights; otherwise it runs with the
            // service's own. Any throw while reading leaves ok false, and so does a failed open.
            const fd_holder fd = caller_ ? open_regular_as(*caller_, source, package_size_limit, st, why)
                                         : open_regular(AT_FDCWD, source, true, package_size_limit, st, why);
            try {
                if (fd) {
                    f.content = read_to_end(fd.get(), package_size_limit, static_cast<size_t>(st.st_size));
                    f.executable = (st.st_mode & 0111) != 0;
                    ok = true;
                }
            } catch (...) {
            }
        } else {
            // Only a root-only source vouches for bytes the signature does not cover.
            ok = read_trusted_file(source, package_size_limit, f.content, f.executable);
        }
        if (!ok) {
            PELK_LOG(lg, "file does not exist");
            throw make_error("file does not exist", 130);
        }
        // The total covers every file read so far and is checked after adding. With a limit L,
        // files of L-10 and 20 bytes reach L+10, so the second file fails with 136.
        total_ += f.content.size();
        if (total_ > static_cast<int64_t>(package_size_limit)) {
            PELK_LOG(lg, "package size too big - 50MB allowed");
            throw make_error("package size is too big", 136);
        }
        // The hash is checked only after the size check and before the file is kept.
        if (!hash.empty()) verifier.verify_file(f.content, hash);
        files_[name] = std::move(f);
    }

    void write_files() {
        // root is the prepended path, used for logging and for matching set-up commands. The
        // writes themselves go through descriptors opened below folder_.
        std::string root = folder_;
        std::string prepend;
        if (const veskjson::element* e = manifest_.find("files_destination_prepend")) e->get_string(prepend);
        if (!prepend.empty()) root += "/" + prepend;
        create_directory_tree(folder_);
        // Below the package folder through descriptors: a link planted
        // anywhere in its tree leads no write outside it.
        const fd_holder package = open_folder(folder_);
        // file_entries has already refused a prepend that leaves the folder.
        const fd_holder top = make_folders_beneath(package.get(), prepend);
        for (const auto& [name, f] : files_) {
            const std::string path = root + "/" + name;
            const size_t slash = name.rfind('/');
            // Each file's own subfolders are made below the prepended folder; a file at the top
            // gets the top descriptor's folder.
            const fd_holder dir = make_folders_beneath(top.get(), slash == std::string::npos ? "" : name.substr(0, slash));
            log_args(lg, "write file %1% %2%", path, f.executable ? "exe" : "");
            // False means the name already exists, and that fails the whole write with 332.
            if (!create_file_beneath(dir.get(), last_component(name), f.content, f.executable)) {
                PELK_LOG_ARG(lg, str, "file %1% already exists", path);
                throw make_error("cannot setup package", 332);
            }
        }
        PELK_LOG_ARG(lg, str, "written %1% files", std::to_string(files_.size()));
        // Entries run in manifest order, after all files exist; a "prepare" that is not an array
        // runs nothing.
        if (const veskjson::element* prepare = manifest_.find("prepare"); prepare && prepare->array_ptr()) {
            for (const veskjson::element& entry : *prepare->array_ptr()) run_setup(entry, root);
        }
        // Written last, so its presence, which is_installed checks in update mode, means every
        // file and set-up step completed.
        write_package_manifest(id_, manifest_);
        PELK_LOG(lg, "done");
    }

    void run_setup(const veskjson::element& entry, const std::string& root) {
        std::map<std::string, std::string> environment;
        std::string binary;
        std::vector<std::string> args;
        allowed_options allow;
        if (!read_command_entry(entry, environment, binary, args, allow)) {
            PELK_LOG(lg, "cannot get setup command");
            throw make_error("cannot setup package", 356);
        }
        // The binary is taken relative to folder_, not root. With prepend "p", binary "p/setup.sh"
        // gives root folder_/p and the key "setup.sh", which must be in files_.
        const std::string program = folder_ + "/" + binary;
        if (!is_executable_file(program)) {
            PELK_LOG_ARG(lg, str, "setup command is not executable: %1%", program);
            throw make_error("cannot setup package", 361);
        }
        // Runs as root: only a file this write put there from a hashed or
        // root-only source, reached without links.
        const bool written_here = program.compare(0, root.size() + 1, root + "/") == 0 &&
                                  files_.count(program.substr(root.size() + 1)) != 0;
        if (!written_here || !is_trusted_file(program)) {
            PELK_LOG_ARG(lg, str, "setup command is not a package file: %1%", program);
            throw make_error("cannot setup package", 361);
        }
        log_args(lg, "preparing %1% [%2%]", program, join(args));
        // Runs with the configured timeout from setup_timeout_s.
        os_fs_instance->run_command(program, args, setup_timeout_s());
    }

    void clean_up(bool update) {
        PELK_LOG(lg, "package install failed");
        pelk::log_flush();
        // Outside update mode the partly written folder stays; in update mode it is removed so no
        // folder without a manifest is left behind.
        if (!update) return;  // the partly written folder stays
        const auto first = std::chrono::steady_clock::now();
        // Deletion is retried every 20 ms for up to 2 seconds, then only logged.
        for (;;) {
            try {
                delete_recursive(folder_);
                return;
            } catch (...) {
            }
            if (std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(2000)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        PELK_LOG(lg, "package install folder seems to be locked");
    }

    veskjson::element manifest_;
    // Keyed by destination relative to root; being a map, it writes files in sorted name order.
    std::map<std::string, file_data> files_;
    std::string manifest_path_;
    std::optional<fs_rights> caller_;  // hashed files are opened with these rights when set
    std::string source_;
    std::string folder_;
    std::string id_;
    // Sum of all file sizes read so far, checked against package_size_limit.
    int64_t total_ = 0;
};

} // namespace

std::vector<file_entry> file_entries(const veskjson::element& manifest) {
    std::vector<file_entry> out;
    const veskjson::element* files = manifest.find("files");
    if (!files || !files->array_ptr()) return out;
    for (const veskjson::element& item : *files->array_ptr()) {
        file_entry e;
        // A plain string item is the source itself; otherwise "src", "dst" and "hash" are read
        // from the object.
        if (!item.get_string(e.src)) {
            if (const veskjson::element* v = item.find("src")) v->get_string(e.src);
            if (const veskjson::element* v = item.find("dst")) v->get_string(e.dst);
            if (const veskjson::element* v = item.find("hash")) v->get_string(e.hash);
        }
        if (e.src.empty()) throw make_error("file is missing", 232);
        // Signed, yet kept inside the package folder all the same: the given
        // or derived folder and the file's own name.
        if (!stays_inside(e.dst) || !stays_inside(destination_of(e)) || !is_file_name(last_component(e.src)))
            throw make_error("invalid destination", 240);
        out.push_back(std::move(e));
    }
    // Reached only when "files" is an array; the prepend is then held to the same rule as
    // destinations.
    std::string prepend;
    if (const veskjson::element* e = manifest.find("files_destination_prepend")) e->get_string(prepend);
    if (!stays_inside(prepend)) throw make_error("invalid destination", 240);
    return out;
}

std::string source_folder(const std::string& manifest_path, const veskjson::element& manifest) {
    std::string folder = pelk::get_dir_name(manifest_path);
    std::string rest;
    if (const veskjson::element* e = manifest.find("files_source_prepend")) e->get_string(rest);
    // Each leading ".." takes one pelk::get_dir_name step up and drops ".." or "../", so "../../x"
    // goes up twice and then appends "x".
    while (rest.compare(0, 2, "..") == 0) {
        folder = pelk::get_dir_name(folder);
        rest.erase(0, rest.size() == 2 ? 2 : 3);
    }
    // A slash is added only when the folder does not already end with one.
    if (!rest.empty()) folder += (folder.back() == '/' ? "" : "/") + rest;
    return folder;
}

int64_t setup_timeout_s() {
    // Without update mode the timeout is always 10 seconds.
    if (!daemon_flags::setup_timeout.get()) return 10;
    const std::string text = pelk::get_config_string_ex(pelk::config_system, "launch\\daemon_install_timeout");
    if (text.empty()) return 180;
    std::istringstream in(text);
    long long value = 0;
    // Unparsable or non-positive values give 10, and values above 600 are capped. "900" gives 600,
    // "abc" gives 10, and "30s" reads as 30.
    if (!(in >> value) || value <= 0) return 10;
    return value > 600 ? 600 : value;
}

pelk::refc_obj<package_installer> load_package(const std::string& manifest_path, int manifest_fd,
                                               const fs_rights* caller) {
    // The object is handed to its holder before load runs, so the holder owns it if load throws.
    auto* p = new package_ifc(manifest_path, caller);
    pelk::refc_obj<package_installer> out(p);
    p->load(manifest_fd);
    return out;
}

namespace detail {
void set_package_read_hook(void (*hook)(const std::string& path)) { read_hook.store(hook); }
} // namespace detail

} // namespace daemon_impl
