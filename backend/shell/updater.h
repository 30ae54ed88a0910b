// The updater: an HTTPS manifest of our own (see README, "Update manifest"), a
// package signed with minisign and verified with libsodium against the configured
// public key, an atomic replacement of the installed program and a restart by
// re-executing it. Plain HTTP and relaxed certificate or host checks are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace praxalo::updater {

struct Settings {
  std::string endpoint;         // https URL of the manifest
  std::string pubkey;           // base64 of a minisign public-key file
  std::string current_version;  // the running program's version
  std::string target;           // the installed program that an update replaces
  std::string platform = "linux-x86_64";
  std::string ca_file;  // extra trust anchors (tests); empty: the system store only
};

// An update offered by the manifest.
struct Offer {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// Negative, zero or positive as a is older than, equal to or newer than b
// ("major.minor.patch", an optional "-pre-release" ranking below its release).
Result<int> compare_versions(std::string_view a, std::string_view b);

// Reads the manifest; the offer when its version is newer than the running one.
Result<std::optional<Offer>> parse_manifest(std::string_view json_text, const Settings& settings);

// GET over HTTPS only, peer and host verified; the body, or the transfer's error.
Result<std::string> https_get(const Settings& settings, const std::string& url, size_t max_bytes);

// Verifies a minisign signature (prehashed or legacy) and its trusted comment.
Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

// Fetches the manifest and tells whether it offers a newer version.
Result<std::optional<Offer>> check(const Settings& settings);

// Downloads the package, verifies it and replaces the installed program atomically.
// Nothing is replaced unless every check passes.
Status download_and_install(const Settings& settings, const Offer& offer);

// Re-executes the program with the given arguments; returns only on failure.
Status restart(const std::string& program, const std::vector<std::string>& args);

}  // namespace praxalo::updater
