// Manifest text from the service, as the client reads it: the depth-bounded
// parse, then validation as either component. Every outcome must be an
// acceptance or one of the two expected exception kinds, and the depth bound
// must agree with the tree the library would have built.
#include "updater.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

using kes::updates::Component;
using kes::updates::Json;

namespace {

constexpr std::size_t maximumDepth = 64;
constexpr char tooDeep[] = "Version incompatible avec ce lanceur.";

[[noreturn]] void violated(char const* rule) {
    std::fprintf(stderr, "manifest_fuzz: %s\n", rule);
    std::abort();
}

// Levels of arrays and objects, counted without recursing: a document the
// bound refused may be nested as deep as the input is long.
std::size_t depthOf(Json const& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<Json const*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto const [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (auto const& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// True when the manifest is accepted; the client's own refusals are false.
bool accepted(Json const& manifest, Component component) {
    try {
        kes::updates::validateManifest(manifest, component);
        return true;
    } catch (Json::exception const&) {
        return false;
    } catch (std::runtime_error const&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    Json manifest;
    try {
        manifest = kes::updates::parseDocument(text);
    } catch (Json::exception const&) {
        return 0;  // malformed, or a number out of range
    } catch (std::runtime_error const& error) {
        if (std::string_view(error.what()) != tooDeep) violated("parse failed with an unexpected message");
        // Refused for its depth: the library must find it malformed or deeper than the bound.
        auto const tree = Json::parse(text, nullptr, false);
        if (!tree.is_discarded() && depthOf(tree) <= maximumDepth) violated("a shallow document was refused");
        return 0;
    }
    if (depthOf(manifest) > maximumDepth) violated("a document deeper than the bound was parsed");

    for (auto const component : {Component::game, Component::launcher}) {
        if (!accepted(manifest, component)) continue;
        // What is accepted is stored and read back: it must survive that unchanged.
        auto const stored = manifest.dump(2);
        auto const reread = kes::updates::parseDocument(stored);
        if (reread != manifest) violated("an accepted manifest changed through dump and parse");
        if (!accepted(reread, component)) violated("an accepted manifest was refused once stored");
    }
    return 0;
}
