// The update client of the Kestrane launcher.
//
// A Client is a small value (state directory + service base URL) that caches
// nothing: every call re-reads the JSON files it needs, so two clients built on
// the same state directory always agree.
//
// Implemented:
//  - construction, state layout, the JSON store (atomicJson) and the choice of
//    the game's installation root (installation.json);
//  - HTTP transport (resumable downloads, JSON posts) and SHA-256;
//  - release manifest validation, the update check and the installed state;
//  - installation, repair and resume of a release; the pending download;
//  - moving and uninstalling the game;
//  - signed releases: with a list of trusted keys, every manifest the client
//    fetches or installs must carry an Ed25519 signature by one of them and
//    must not be older than the installed release.
// Every failure is a std::runtime_error carrying one French sentence for the
// player; a failed request to the service is a TransferError, which also says
// which server and whether it answered at all. Errors of the JSON library pass
// through with their own text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace kes::updates {

using Json = nlohmann::json;

// File name of the game executable at the top of a game release.
inline constexpr char executable[] = "kestrane";
// File name of the launcher executable at the top of a launcher release.
inline constexpr char launcherExecutable[] = "kestrane_launcher";
// The only platform tag a manifest may carry.
inline constexpr char platform[] = "linux-x64";
// The launcher's copy of the manifest at the top of every release directory,
// written through releaseManifest + ".tmp"; no release may list either name.
inline constexpr char releaseManifest[] = "manifest.json";

// Why the launcher runs an earlier release than the one it installed.
inline constexpr char launcherRefusal[] = "Mise à jour du lanceur refusée : la nouvelle version ne démarre pas.";

enum class Component : int { game = 0, launcher = 1 };

// The sentence the player sees for a failure: the client's own messages as
// they are; an error of the system (a disk that refuses a write, a rename) or
// of the JSON library, whose own text is English, as a French sentence naming
// the file concerned.
std::string playerMessage(std::exception const& failure);

// A request to the service that failed: no reply (`unreachable`: the server
// refused the connection, its name did not resolve, the connection or the
// secure handshake timed out or failed, or it stayed silent until the stall
// rule gave up), or a reply that was cut off or refused (an HTTP status other
// than 200/206, a bad resume reply, a manifest that is not JSON). what() is
// the French sentence the player sees; `host` is the server's host as written
// in the URL, with its port when the URL gives one. `status`: the HTTP status
// of a reply refused at its head (404, 503, a 206 that does not resume), 0
// otherwise. `webPage`: a web page came where a manifest should, as a network
// that asks its users to sign in first answers every address. Local failures
// (disk, integrity, cancellation) are plain runtime errors.
struct TransferError : std::runtime_error {
    TransferError(std::string const& message, std::string host, bool unreachable, long status = 0)
        : std::runtime_error(message), host(std::move(host)), unreachable(unreachable), status(status) {}
    std::string host;
    bool unreachable = false;
    long status = 0;
    bool webPage = false;
};

// What a long operation reports; total may be 0.
struct Progress {
    std::string label;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// Called synchronously on the working thread; may be empty.
using ProgressCallback = std::function<void(Progress const&)>;

// Labels of the reports an installation makes while it reads what is already
// on disk and while it lays the release out: no byte arrives then, so a speed
// measured before would be stale.
inline constexpr char verifyingLabel[] = "Vérification des fichiers";
inline constexpr char layingOutLabel[] = "Mise en place des fichiers";

// One limit for everything this process downloads at once (parallel objects,
// ranges, launcher releases), in bytes per second; 0 is none. A change
// applies within a second, to the downloads under way too.
void setDownloadLimit(std::uint64_t bytesPerSecond);
std::uint64_t downloadLimit();
// Body bytes this process has received so far: what a download's speed is
// measured on, whatever the files they complete.
std::uint64_t bytesReceived();

// SHA-256 of a file / of a byte string, as 64 lower-case hexadecimal digits.
// Reads the file in 65536-byte blocks through one buffer.
std::string sha256(std::filesystem::path const& file);
std::string sha256Text(std::string const& text);

// Exactly `length` characters, each of [0-9a-f]: a digest or a commit as written.
bool isLowerHex(std::string_view text, std::size_t length);

// Throws with the first broken rule's message when `manifest` is not an
// acceptable release manifest of `component`; touches nothing.
void validateManifest(Json const& manifest, Component component);

// Writes `value` to `file` through FILE.tmp and a rename, so readers see the
// old or the new document, never a mixture. Indented by 2, raw UTF-8, final
// line feed. Refuses symbolic links; a failed write leaves `file` intact.
void atomicJson(std::filesystem::path const& file, Json const& value);

// Parses one JSON document that came from outside (the service, the state
// directory). A document nested deeper than 64 levels, far more than any
// manifest or state file needs, fails with "Version incompatible avec ce
// lanceur." before any tree is built; malformed text raises the library's error.
Json parseDocument(std::string_view text);

// The whole content of a file of the state directory; nullopt when it cannot
// be opened. Opened without blocking, and anything but a regular file fails
// with "Fichier d’état invalide : " + path, so that a FIFO or device planted
// there can neither hang the launcher nor be read. A file longer than
// `limit` bytes gives nullopt too, read no further than that.
std::optional<std::string> readStateFile(std::filesystem::path const& file,
                                         std::size_t limit = static_cast<std::size_t>(-1));

// Signed releases.
//
// A manifest's "signature" member is {"key": KEYID, "ed25519": BASE64}: the
// Ed25519 signature of the canonical form of the manifest without that
// member. KEYID is releaseKeyId of the signer's public key. "published" holds
// the release's publication time in UTC seconds, strictly increasing from one
// publication of a service to the next.

// The canonical form of a JSON document (RFC 8785): compact, members sorted,
// strings escaped only where JSON requires it. Exact for strings, literals,
// integers within +-2^53 and ASCII member names, which is all a manifest holds;
// floating-point numbers are written as the JSON library writes them.
std::string canonicalJson(Json const& value);

// Standard base64 with padding. Decoding accepts only the canonical spelling
// (no blanks, no stray bits) and gives nullopt for anything else.
std::string base64(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);

// A key's id: the first 16 hexadecimal digits of the SHA-256 of its 32 raw bytes.
std::string releaseKeyId(std::string_view publicKey);

struct TrustedKey {
    std::string id;         // releaseKeyId(publicKey)
    std::string publicKey;  // the 32 raw bytes of an Ed25519 public key
};
using TrustedKeys = std::vector<TrustedKey>;

// Name of the key list a launcher release carries at its top, for the
// launcher that runs from it: {"keys": [{"id": KEYID, "ed25519": BASE64}, ...]}.
inline constexpr char trustedKeysFile[] = "trusted-keys.json";
// What a launcher reads of it at most, at every start: larger lists are damaged.
inline constexpr std::size_t maximumTrustedKeyBytes = 64 * 1024;
inline constexpr std::size_t maximumTrustedKeys = 16;

// Reads a key list file. A missing file gives nullopt (signatures are then
// not required); one that is not a regular file, not JSON, has no key, or a
// key whose id or bytes are wrong fails with "Clés de confiance illisibles : "
// + path. Reads nothing else.
std::optional<TrustedKeys> loadTrustedKeys(std::filesystem::path const& file);

// Throws "Signature de la version invalide." unless `manifest` carries a
// signature by one of `keys` over all of its other members.
void verifySignature(Json const& manifest, TrustedKeys const& keys);

class Client;
// The key list every copy of the launcher checks against on this state: the
// one the last launcher release installed here carried (kept as
// launcher/trusted-keys.json, or read from that release), else `own`, the list
// beside the started executable, which counts only for a state that has none.
// Fails as loadTrustedKeys does on the list it reads.
std::optional<TrustedKeys> trustedKeysOf(Client const& client, std::filesystem::path const& own);

class Client {
public:
    std::filesystem::path stateDirectory;
    std::string baseUrl;
    // With a list, checkComponent and installComponent accept only manifests
    // signed by one of its keys ("Signature de la version invalide.") whose
    // "published" is not earlier than the installed release's of the same
    // component ("Version plus ancienne refusée."); both are checked before
    // anything is written. Without one, manifests need no signature. The
    // launcher sets it with trustedKeysOf; a launcher release carrying a list
    // that installComponent installs makes that list the client's and the
    // state's.
    std::optional<TrustedKeys> trustedKeys;

    // Keeps an https:// URL, or a loopback http:// URL with a port when
    // allowLocalHttp is set ("Une adresse HTTPS est requise." otherwise), drops
    // trailing slashes and creates stateDirectory, objects/ and releases/.
    Client(std::filesystem::path stateDirectory, std::string baseUrl, bool allowLocalHttp);

    // The directory holding the game's current.json, download.json, releases/
    // and objects/: the state directory unless installation.json names another.
    std::filesystem::path installationRoot() const;

    // Posts `body` to baseUrl + route (lower-case words after slashes, such as
    // "/telemetry/event"; which routes may be posted to is the statistics'
    // rule, statistics.h) and returns the JSON reply of a 200 answer. Request
    // and reply are capped at 65536 bytes.
    Json post(std::string const& route, Json const& body) const;

    // The service's current manifest of a component, validated (and its
    // signature and date, with trustedKeys). Uses
    // stateDirectory/available.tmp while it runs. With `cancel`, the fetch
    // stops with the transport's failure once the flag is set.
    Json checkComponent(Component component);
    Json checkComponent(Component component, std::atomic<bool> const& cancel);
    Json check();
    Json checkLauncher();
    Json check(std::atomic<bool> const& cancel);
    Json checkLauncher(std::atomic<bool> const& cancel);

    // The installed manifest, or an empty object when no usable release is
    // installed (no current.json, or its executable is gone).
    Json installedComponent(Component component) const;
    Json installed() const;
    Json installedLauncher() const;
    // Directory of the installed release, or an empty path.
    std::filesystem::path gameRoot() const;
    std::filesystem::path launcherRoot() const;

    // Fetches what the release needs into the object store (verified, resumed
    // from part files), lays it out in releases/REVISION and switches
    // current.json last. Each release file shares its object's storage (a
    // reflink, else a hard link, a copy last) and both are read-only (0444,
    // 0555 for programs); a file replaced is renamed over, never written
    // into. The game's pending download is download.json. Refused before
    // anything is written: a manifest without a valid signature or older than
    // the installed one (with trustedKeys), and a disk without room for what
    // the install writes ("Espace disque insuffisant dans FOLDER : NEEDED
    // nécessaires, FREE disponibles.", also when the disk fills meanwhile).
    // Returns how many release files it laid out again over an installed
    // release of the same revision, missing or damaged ones (0 for any
    // other installation): what a repair restored.
    std::size_t installComponent(Json const& manifest, ProgressCallback const& progress,
                                 std::atomic<bool> const& cancel, Component component);
    std::size_t install(Json const& manifest, ProgressCallback const& progress, std::atomic<bool> const& cancel);
    std::size_t installLauncher(Json const& manifest, ProgressCallback const& progress,
                                std::atomic<bool> const& cancel);

    // The pending game download with fresh "done" and "total", or an empty object.
    Json pending() const;
    // Records the player's pause choice in download.json; no-op without one.
    void pauseDownload(bool paused);

    // Makes `target` (empty or missing) the installation root: copies and
    // verifies releases and needed objects (each byte once: a release file
    // sharing its object goes as the object and shares it again there; links
    // within one filesystem), switches installation.json, then deletes the
    // old copies.
    void moveGame(std::filesystem::path const& target, ProgressCallback const& progress);
    // Launcher releases on trial (launcher/trial.json). Called before every
    // switch into release `revision` (`previous`: the release switched from,
    // empty when none): true when the switch may go ahead, the start now
    // counted as unconfirmed. False when the revision is refused: before, or
    // now because two starts in a row never confirmed it; the previous release
    // then becomes the installed one again (current.json removed when it cannot
    // start) and a notice waits for the window.
    bool beginLauncherTrial(std::string const& revision, std::string const& previous);
    // The release in `running` came up: its trial ends.
    void confirmLauncher(std::filesystem::path const& running);
    // Ends the release on trial when it has held the state for 30 s without
    // drawing its first frame (TERM, then KILL after 5 s): true when it did.
    // Its start already counted as a strike. A confirmed launcher, a process
    // gone or another process under the same id is never touched.
    bool endHungLauncher();
    // Release `revision`, on trial, could not even be started (its executable
    // refused by the system): refused at once, the previous release back, as
    // after two starts that never came up.
    void refuseLauncher(std::string const& revision);
    bool launcherRefused(std::string const& revision) const;
    // True once after a refusal: the window says why it is not the new release.
    bool takeLauncherNotice();
    // The revision of the launcher release `directory` is, or empty when it is
    // not a release of this state directory.
    std::string launcherReleaseOf(std::filesystem::path const& directory) const;

    // Removes the game's releases, state files and objects; keeps the save,
    // preferences, statistics, the launcher and its objects.
    void uninstallGame();
};

} // namespace kes::updates
