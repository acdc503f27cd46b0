// kestrane_publish: publishes a build folder as the current release of a
// component in a service root, and prints a compact JSON summary.
#include "publish.h"
#include "signing.h"

#include <iostream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kes::publish {
namespace {

// Turns a command line into a new key pair or a published release, and prints one line of JSON
// about the result. parse fills a Publication and a key path that main owns; main then prints the
// usage, makes the keys or publishes, according to what came back. Errors are thrown from wherever
// they occur, and main alone turns them into a message on standard error and exit code 1.
constexpr char usage[] = "kestrane_publish --root DOSSIER --source DOSSIER --commit SHA1 "
                         "[--component game|launcher] [--capability NOM]... [--sign CLÉ_PRIVÉE] "
                         "[--trust CLÉ_PUBLIQUE]... [--expires-days JOURS]\n"
                         "kestrane_publish --new-key DOSSIER";

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// A whole number of days from 1 to 36500.
std::uint64_t days(std::string const& text) {
    // Five digits at most keep stoull from overflowing, and the digit test stops "-1", which
    // stoull would accept and wrap around. Refused text becomes 0 and so fails the range test
    // below, as "40000" does.
    bool const digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    auto const value = digits ? std::stoull(text) : 0;
    if (value < 1 || value > 36500)
        fail("--expires-days attend un nombre entier de jours, de 1 à 36500, pas « " + text + " ».");
    return value;
}

// Returns false when only the usage was asked for. `newKey` is set when a key
// pair is to be made instead of a publication.
bool parse(std::vector<std::string> const& arguments, Publication& publication, fs::path& newKey) {
    bool publishing = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        // Advances the loop index past the value, so "--commit" followed by its hash uses up two
        // arguments.
        auto value = [&]() -> std::string const& {
            if (i + 1 >= arguments.size()) fail("Valeur manquante : " + argument);
            return arguments[++i];
        };
        // Values never reach this line, because value() has already skipped them. Any option
        // besides --new-key sets the flag, so mixing the two modes is refused whatever their
        // order.
        publishing = publishing || argument != "--new-key";
        if (argument == "--new-key") newKey = value();
        else if (argument == "--root") publication.root = value();
        else if (argument == "--sign") publication.signingKey = value();
        else if (argument == "--trust") publication.trusted.emplace_back(value());
        else if (argument == "--source") publication.source = value();
        else if (argument == "--commit") publication.commit = value();
        else if (argument == "--capability") publication.capabilities.push_back(value());
        else if (argument == "--expires-days") publication.expiresDays = days(value());
        else if (argument == "--component") {
            auto const& name = value();
            if (name == "game") publication.component = updates::Component::game;
            else if (name == "launcher") publication.component = updates::Component::launcher;
            else fail("Composant inconnu : " + name);
        } else if (argument == "--help") return false;
        else fail("Option inconnue : " + argument);
    }
    // Comes before the required options, since making keys needs none of them.
    if (!newKey.empty()) {
        if (publishing) fail("L’option --new-key s’emploie seule.");
        return true;
    }
    // Checked after the loop so that options may come in any order.
    if (publication.root.empty()) fail("Option requise : --root");
    if (publication.source.empty()) fail("Option requise : --source");
    if (publication.commit.empty()) fail("Option requise : --commit");
    return true;
}

} // namespace
} // namespace kes::publish

int main(int argc, char** argv) {
    using namespace kes::publish;
    try {
        Publication publication;
        fs::path newKey;
        if (!parse(std::vector<std::string>(argv, argv + argc), publication, newKey)) {
            std::cout << usage << '\n';
            return 0;
        }
        if (!newKey.empty()) {
            std::cout << makeKey(newKey).dump() << '\n';
            return 0;
        }
        auto const manifest = publishRelease(publication);
        // Gives the number of files, not their list, so the line stays short for large releases.
        kes::updates::Json summary{{"component", manifest.at("component")},
                                   {"files", manifest.at("files").size()},
                                   {"revision", manifest.at("revision")}};
        // Present only for a signed manifest; a publication without --sign prints no key.
        if (manifest.contains("signature")) summary["key"] = manifest.at("signature").at("key");
        std::cout << summary.dump() << '\n';
        return 0;
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
