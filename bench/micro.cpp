// Small timing probes driven by bench/run.
//   kestrane_bench sha256 FILE   seconds taken by sha256(FILE)
//   kestrane_bench validate      median milliseconds of validateManifest on 20000 entries
//   kestrane_bench download URL SIZE FILE   fetches one object as an install does, prints its digest
#include "transfer.h"
#include "updater.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using kes::updates::Json;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

Json bigManifest() {
    Json files = Json::array();
    files.push_back({{"path", "kestrane"}, {"size", 10}, {"sha256", std::string(64, 'a')}, {"executable", true}});
    files.push_back({{"path", "data/combat.json"}, {"size", 10}, {"sha256", std::string(64, 'b')}});
    files.push_back({{"path", "data/gameplay.json"}, {"size", 10}, {"sha256", std::string(64, 'c')}});
    // Starts at 3 because the three fixed entries above already count, which brings the array to
    // exactly 20000.
    for (int i = 3; i < 20000; ++i) {
        char path[96];
        // The last field is the index itself, so no two paths are equal even though the pack and
        // level numbers repeat: i = 250 gives assets/pack28/level039/texture_00250.bin.
        std::snprintf(path, sizeof path, "assets/pack%02d/level%03d/texture_%05d.bin", i % 37, i % 211, i);
        char digest[65];
        // Padded to the 64 characters of a SHA-256 in hex, plus the terminating zero: i = 255
        // gives 62 zeros and then ff.
        std::snprintf(digest, sizeof digest, "%064x", i);
        files.push_back({{"path", path}, {"size", 4096 + i}, {"sha256", digest}});
    }
    return {{"format", 1}, {"platform", "linux-x64"}, {"revision", std::string(64, 'd')},
            {"commit", std::string(40, 'e')}, {"files", files}};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "sha256") {
        auto const start = Clock::now();
        auto const digest = kes::updates::sha256(args[1]);
        // The digest is already complete here, so the elapsed time covers the hashing and not the
        // printing.
        std::cout << seconds(start) << ' ' << digest << '\n';
        return 0;
    }
    if (args.size() == 1 && args[0] == "validate") {
        // Built once, outside the timed section, so the samples measure validation alone.
        auto const manifest = bigManifest();
        std::vector<double> times;
        // An odd count leaves a true middle: after sorting, times[10] has ten samples on either
        // side.
        for (int i = 0; i < 21; ++i) {
            auto const start = Clock::now();
            kes::updates::validateManifest(manifest, kes::updates::Component::game);
            times.push_back(seconds(start) * 1000);
        }
        std::sort(times.begin(), times.end());
        std::cout << times[times.size() / 2] << '\n';
        return 0;
    }
    if (args.size() == 4 && args[0] == "download") {
        std::atomic<bool> const never{false};
        // SIZE comes before FILE on the command line but after it in this call, hence args[3]
        // ahead of args[2].
        std::cout << kes::updates::detail::download(args[1], args[3], std::stoull(args[2]), {}, never, false) << '\n';
        return 0;
    }
    std::cerr << "usage: kestrane_bench sha256 FILE | validate | download URL SIZE FILE\n";
    return 2;
}
