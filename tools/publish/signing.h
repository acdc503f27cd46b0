// Release keys of a studio: making a pair, signing a manifest, naming the keys
// a launcher release trusts. The private key never leaves the machine that
// publishes; only the public key file travels.
#pragma once

#include "updater.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kes::publish {

// File names inside the folder given to makeKey.
inline constexpr char privateKeyFile[] = "release-key.pem";
inline constexpr char publicKeyFile[] = "release-key.pub.json";

// Makes an Ed25519 pair in `folder` (created when missing): the private key
// as PEM PKCS#8, created with mode 0600, and the public key as
// {"id": KEYID, "ed25519": BASE64}. Refuses to replace either file ("Clé déjà
// présente : PATH"). Returns {"id", "private", "public"}.
updates::Json makeKey(std::filesystem::path const& folder);

// Adds "signature" to `manifest` (any earlier one is replaced) with the
// private key in `keyFile`; "Clé illisible : PATH" when it is not an Ed25519
// private key. Returns the key's id.
std::string signManifest(updates::Json& manifest, std::filesystem::path const& keyFile);

// The content of trustedKeysFile for these public key files (each as makeKey
// writes it; "Clé illisible : PATH" otherwise), each key listed once.
std::string trustedKeysText(std::vector<std::filesystem::path> const& publicKeyFiles);

} // namespace kes::publish
