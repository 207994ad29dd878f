// A package manifest file as the installer reads it: the reader's checks,
// the package id, the signature check against the keys the harness
// configures, the "files" entries and the command entries. Every input
// either passes or fails with one of the reader's own texts, and a manifest
// verifies only with the signature the chosen key itself gives.
//
// The keys: production json_signer(1024, 0), development json_signer(1024,
// 7) with the service in development mode; the corpus holds manifests
// signed with each, so that mutations reach the check.

#include "KAVU_daemon/command_entry.h"
#include "KAVU_daemon/installer.h"
#include "KAVU_daemon/package.h"
#include "KAVU_daemon/verify.h"
#include "pelk/base64.h"
#include "pelk/config.h"
#include "pelk/exception.h"
#include "tests/support/flag_profile.h"
#include "tests/support/json_signer.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

const bool flags_installed = test_support::install_flag_profile(true);

void require(bool ok) {
    if (!ok) std::abort();
}

// Smaller than a publisher's key, for speed; the same on every run.
struct keys {
    test_support::json_signer production{1024, 0};
    test_support::json_signer development{1024, 7};
    keys() {
        const auto set = [](const char* name, const std::string& value) {
            pelk::set_config_string_ex(pelk::config_system, name, value, true);
        };
        set(daemon_impl::production_key_setting, test_support::json_signer::base64(production.key()));
        set(daemon_impl::development_key_setting, test_support::json_signer::base64(development.key()));
        set("launch\\daemon_service", "development");
    }
};

// Made before the first input: key generation would make that one slow.
keys trusted;

std::string decoded(std::string text) {
    xstd::base64::decode(text);
    return text;
}

// A verified manifest carries exactly the signature the chosen key makes:
// PKCS#1 v1.5 signatures are unique.
void check_signed_by(test_support::json_signer& key, const veskjson::element& manifest) {
    veskjson::element resigned(manifest);
    key.sign(resigned);
    require(decoded(resigned.get_string_at("signature")) == decoded(manifest.get_string_at("signature")));
}

const std::set<std::string> reader_errors = {
    "invalid daemon package (line:97)", "files are missing (line:105)", "commands are missing (line:109)",
    "signature is missing (line:114)",
};

void read_entry(const veskjson::element& entry) {
    std::map<std::string, std::string> environment;
    std::string binary;
    std::vector<std::string> args;
    daemon_impl::allowed_options allow;
    if (daemon_impl::read_command_entry(entry, environment, binary, args, allow)) require(!binary.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)flags_installed;
    if (size > daemon_client::package_manifest_limit) return 0;  // the file reader refuses it first
    const std::string text(reinterpret_cast<const char*>(data), size);
    veskjson::element manifest;
    try {
        daemon_client::parse_package(manifest, text);
    } catch (const pelk::exception& e) {
        require(reader_errors.count(e.what()) == 1);
        return 0;
    }
    try {
        require(daemon_client::package_id_of(manifest).size() == 32);
    } catch (const pelk::exception& e) {
        require(std::string(e.what()) == "package signature is invalid  (line:77)");
    }
    try {
        daemon_impl::verifier.verify_package(manifest);
        const veskjson::element* choice = manifest.find("signature_key");
        std::string name;
        const bool development = choice && choice->get_string(name) && name == "development";
        check_signed_by(development ? trusted.development : trusted.production, manifest);
    } catch (const pelk::exception& e) {
        require(std::string(e.what()) == "Package signature is invalid.");
    }
    try {
        for (const daemon_impl::file_entry& e : daemon_impl::file_entries(manifest)) {
            require(!e.src.empty());
            require(e.dst.empty() || e.dst[0] != '/');
        }
    } catch (const pelk::exception& e) {
        const std::string what = e.what();
        require(what == "file is missing (line:232)" || what == "invalid destination (line:240)");
    }
    require(!daemon_impl::source_folder("/opt/src/kavu_daemon.json", manifest).empty());
    for (const auto& [name, entry] : *manifest.find("commands")->object_ptr()) read_entry(entry);
    if (const veskjson::element* prepare = manifest.find("prepare"); prepare && prepare->array_ptr())
        for (const veskjson::element& entry : *prepare->array_ptr()) read_entry(entry);
    return 0;
}
