// Turns a build folder into a release of the update service.
//
// publishRelease walks `source` (regular files and folders only), stores each
// distinct content once as root/objects/DIGEST (through a temporary name and a
// rename; a present object is checked by digest and replaced when damaged),
// and then, last, replaces root/current/linux-x64.json (launcher-linux-x64.json
// for the launcher) atomically, so a client never reads a manifest whose
// objects are missing. Objects of earlier releases are kept: clients may still
// be fetching them.
//
// The revision is the SHA-256 of a canonical text of the commit, component,
// capabilities and the sorted (path, digest, executable) list: publishing the
// same folder again gives the same revision. The manifest passes
// kes::updates::validateManifest before anything is written; its message is
// the failure's.
//
// Every manifest carries "published", the publication time in UTC seconds,
// strictly increasing within a root: one more than the last stamp when the
// clock has not moved past it. The last stamp is kept in root/published.json.
// With a signing key the manifest gets its "signature" (see signing.h); a
// launcher release published with trusted public keys carries them as
// trusted-keys.json, one of its files, so its revision covers them.
#pragma once

#include "updater.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kes::publish {

struct Publication {
    std::filesystem::path root;     // the service root
    std::filesystem::path source;   // the build folder
    updates::Component component = updates::Component::game;
    std::string commit;             // 40 lower-case hexadecimal digits
    std::vector<std::string> capabilities;
    std::filesystem::path signingKey;              // empty: unsigned
    std::vector<std::filesystem::path> trusted;    // public key files, launcher only
    // Days after publication past which launchers with keys refuse the
    // manifest ("expires", UTC seconds, signed with the rest); none: never.
    std::optional<std::uint64_t> expiresDays;
};

// The release's manifest, as written. Throws with a French sentence.
updates::Json publishRelease(Publication const& publication);

} // namespace kes::publish
