// Chunk lists: the chunker, their rules in a manifest, the publisher's lists,
// and updates that assemble a changed file from the installed release.
#include "chunks.h"
#include "http_server.h"
#include "manifest_builder.h"
#include "process.h"
#include "served_release.h"
#include "service_fixture.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace fs = std::filesystem;
using namespace kes::test;
using kes::updates::Chunk;
using kes::updates::Client;
using kes::updates::Json;
using kes::updates::Progress;
namespace updates = kes::updates;

namespace {

// Releases and direct calls to cutBytes share this value, so a test can work out locally which
// chunks a manifest lists and which ranges the client should request.
constexpr std::uint64_t average = updates::defaultChunkAverage;
// 24 MiB, or 25165824 bytes, so offsets such as packSize / 8 (3 MiB) and packSize / 2 (12 MiB) lie
// far apart and their changed chunks do not join into one range.
constexpr std::size_t packSize = 24u << 20;
constexpr char packPath[] = "assets/pack.bin";

// Works on a copy, so the caller's bytes stay as they were. Everything from `at` on moves up by
// `length`, which gives later content new offsets but the same bytes.
std::string inserted(std::string bytes, std::size_t at, std::size_t length) {
    bytes.insert(at, randomBytes(length, 99));
    return bytes;
}

// XOR with a nonzero value changes each byte named, whatever it held, and keeps the size.
// Positions must be below the size, and naming one twice would restore it.
std::string flipped(std::string bytes, std::vector<std::size_t> const& positions) {
    for (auto const at : positions) bytes[at] ^= 0x5a;
    return bytes;
}

// The ranges an update from `from` to `to` should ask for: the chunks of `to`
// that `from` lacks, adjacent ones together.
std::vector<std::string> rangesBetween(std::string const& from, std::string const& to) {
    // Chunks are known by digest alone, not by position, so a chunk that only moved after an
    // insertion still counts as one the old file has.
    std::set<std::string> had;
    for (auto const& chunk : updates::cutBytes(from, average)) had.insert(chunk.sha256);
    std::vector<std::string> ranges;
    std::uint64_t at = 0, start = 0;
    bool open = false;
    // `at` is the offset of the current chunk and `start` the first byte of the open run. With
    // chunks of 100, 200 and 300 bytes and only the second missing, the run opens at 100 and
    // closes when `at` is 300, giving bytes=100-299, since range ends are inclusive.
    for (auto const& chunk : updates::cutBytes(to, average)) {
        bool const missing = !had.contains(chunk.sha256);
        if (missing && !open) start = at, open = true;
        if (!missing && open) ranges.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(at - 1)), open = false;
        at += chunk.size;
    }
    // A run that reaches the end of the file has no later chunk to close it. `at` is then the file
    // size, so the range ends on the last byte.
    if (open) ranges.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(at - 1));
    return ranges;
}

// Takes closed ranges only: the "" that stands for a whole fetch would make it throw. For
// bytes=100-299 the first number starts at index 6, the dash is at 9, and 299 - 100 + 1 gives 200.
std::uint64_t bytesOf(std::vector<std::string> const& ranges) {
    std::uint64_t total = 0;
    for (auto const& range : ranges) {
        auto const dash = range.find('-');
        total += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
    }
    return total;
}

} // namespace

TEST(Chunking, SameBytesSameChunksAndAnInsertionMovesOnlyItsNeighbours) {
    auto const bytes = randomBytes(packSize, 1);
    auto const chunks = updates::cutBytes(bytes, average);
    EXPECT_EQ(updates::cutBytes(bytes, average), chunks);
    TempDir dir;
    writeFile(dir / "pack", bytes);
    // The file version reports the digest and size of the whole file besides its chunks, and must
    // cut at the same places as the version that works in memory.
    auto const cut = updates::cutFile(dir / "pack", average);
    EXPECT_EQ(cut.chunks, chunks);
    EXPECT_EQ(cut.sha256, digestOf(bytes));
    EXPECT_EQ(cut.size, bytes.size());

    std::uint64_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(chunks[i].size, updates::chunkMaximum(average));
        // The last chunk takes whatever bytes remain, so it alone may be smaller than the minimum.
        if (i + 1 < chunks.size()) {
            EXPECT_GE(chunks[i].size, updates::chunkMinimum(average));
        }
        // `total` is still the offset of this chunk here. Hashing the bytes found there also
        // proves that the chunks follow each other without gap or overlap, so it must be advanced
        // only afterwards.
        EXPECT_EQ(chunks[i].sha256, digestOf(bytes.substr(total, chunks[i].size)));
        total += chunks[i].size;
    }
    EXPECT_EQ(total, bytes.size());
    // Content-defined, not every chunk at the maximum nor at the minimum.
    EXPECT_GT(chunks.size(), packSize / updates::chunkMaximum(average) + 1);
    EXPECT_LT(chunks.size(), packSize / updates::chunkMinimum(average));

    // Either length shifts everything behind the insertion. Cuts at fixed offsets would then
    // change nearly every later chunk, while cuts that depend on content fall back into step.
    for (std::size_t const length : {std::size_t{1}, std::size_t{4096}}) {
        SCOPED_TRACE(length);
        auto const moved = updates::cutBytes(inserted(bytes, packSize / 2, length), average);
        std::size_t same = 0;
        while (same < chunks.size() && same < moved.size() && chunks[same] == moved[same]) ++same;
        // The unchanged end is counted backwards, because an insertion may alter the number of
        // chunks and so their indices. Stopping at size - same keeps a chunk from being counted at
        // both ends: 10 chunks against 11, with 4 equal in front and 5 behind, leave 1 and 2 that
        // differ.
        std::size_t tail = 0;
        while (tail < chunks.size() - same && tail < moved.size() - same &&
               chunks[chunks.size() - 1 - tail] == moved[moved.size() - 1 - tail])
            ++tail;
        // At most the chunk holding the insertion and the next two differ.
        EXPECT_LE(chunks.size() - same - tail, 3u);
        EXPECT_LE(moved.size() - same - tail, 3u);
    }
}

// Starts from a manifest that passes, then damages the chunk list of a fresh copy in each case and
// expects a refusal.
TEST(Chunking, ManifestRulesForChunkLists) {
    // The file must be larger than the maximum chunk, or the case with one chunk for the whole
    // file would be valid, and must give at least two chunks for the case that changes list[1].
    auto const bytes = randomBytes(6u << 20, 2);
    Release release;
    release.files = {{packPath, bytes}};
    release.chunkAverage = average;
    auto const good = manifestOf(release);
    // Finds the pack by path, so the test does not depend on the order of files in the manifest.
    // If it is absent the result is 0, and the assertion below then checks whether that entry has
    // chunks.
    auto const index = [&] {
        for (std::size_t i = 0; i < good["files"].size(); ++i)
            if (good["files"][i]["path"] == packPath) return i;
        return std::size_t{0};
    }();
    ASSERT_TRUE(good["files"][index].contains("chunks"));
    // Without this check, the refusals below could come from something already wrong in the
    // manifest and not from the alteration.
    EXPECT_NO_THROW(updates::validateManifest(good, updates::Component::game));

    auto const list = good["files"][index]["chunks"]["list"];
    auto const first = list[0]["size"].get<std::uint64_t>();
    struct Case {
        char const* name;
        // Receives the pack's "chunks" value, not the whole manifest, and may replace it with
        // another JSON type.
        std::function<void(Json&)> alter;
    };
    std::vector<Case> const cases = {
        {"sizes short of the file", [&](Json& c) { c["list"].erase(c["list"].size() - 1); }},
        {"a digest in capitals", [&](Json& c) { c["list"][0]["sha256"] = std::string(64, 'A'); }},
        {"a short digest", [&](Json& c) { c["list"][0]["sha256"] = std::string(63, 'a'); }},
        {"an empty chunk", [&](Json& c) { c["list"].insert(c["list"].begin(), Json{{"size", 0}, {"sha256", std::string(64, 'a')}}); }},
        {"a negative size", [&](Json& c) { c["list"][0]["size"] = -1; }},
        {"a chunk over the maximum", [&](Json& c) {
             // One chunk with the true size and digest of the file: the sizes still add up, so its
             // length is what remains to refuse.
             c["list"] = Json::array({{{"size", bytes.size()}, {"sha256", digestOf(bytes)}}});
         }},
        {"a chunk under the minimum before the last", [&](Json& c) {
             // The first chunk shrinks to 1000 bytes and the second takes the rest, so the sum
             // stays right. A first chunk of 300000 bytes would pass 299000 to its neighbour.
             c["list"][0]["size"] = first - (first - 1000);
             c["list"][1]["size"] = c["list"][1]["size"].get<std::uint64_t>() + first - 1000;
         }},
        {"an average not a power of two", [&](Json& c) { c["average"] = average + 1; }},
        {"an average too small", [&](Json& c) { c["average"] = updates::smallestChunkAverage / 2; }},
        {"an empty list", [&](Json& c) { c["list"] = Json::array(); }},
        {"a list that is no array", [&](Json& c) { c["list"] = "none"; }},
        {"a member unknown", [&](Json& c) { c["minimum"] = 1; }},
        {"no object", [&](Json& c) { c = Json::array(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case alters its own copy, so one alteration cannot cause the refusal expected of
        // the next.
        auto manifest = good;
        c.alter(manifest["files"][index]["chunks"]);
        // The message names the file and not the broken rule, so it is the same for each case; the
        // trace tells which one failed.
        EXPECT_EQ(messageOf([&] { updates::validateManifest(manifest, updates::Component::game); }),
                  std::string("Fichier de version invalide : ") + packPath);
    }
}

TEST(Chunking, PublisherListsChunksOfLargeFilesOnlyAndTheSameEachTime) {
    TempDir dir;
    auto const bytes = randomBytes(9u << 20, 3);
    // Both source folders get the same files apart from the pack, so a difference between their
    // releases comes from the pack alone.
    auto const folder = [&](fs::path const& source, std::string const& pack) {
        writeFile(source / "kestrane", "#!/bin/sh\nexit 0\n");
        fs::permissions(source / "kestrane", fs::perms(0755));
        writeFile(source / "data/combat.json", "{}");
        writeFile(source / "data/gameplay.json", "{}");
        // One byte below the threshold: the largest file that must still be published without a
        // chunk list.
        writeFile(source / "assets/small.bin", std::string(updates::chunkedFileSize - 1, 's'));
        writeFile(source / packPath, pack);
    };
    folder(dir / "v1", bytes);
    folder(dir / "v2", inserted(bytes, bytes.size() / 2, 4096));
    // Entries are returned by path, so two releases compare equal whatever order their manifests
    // list files in. Each call below uses a root of its own, so no release published earlier is
    // there to draw on.
    auto const publish = [&](std::string const& root, std::string const& source) {
        auto const result = publishFolder(dir / root, dir / source, releaseCommit);
        EXPECT_EQ(result.status, 0) << result.err;
        auto const manifest = Json::parse(readFile(dir / root / "current/linux-x64.json"));
        std::map<std::string, Json> byPath;
        for (auto const& file : manifest["files"]) byPath[file["path"]] = file;
        return byPath;
    };
    auto const first = publish("a", "v1");
    EXPECT_EQ(publish("b", "v1"), first);
    for (auto const& [path, file] : first) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file.contains("chunks"), path == packPath);
    }
    auto const listed = updates::chunksOf(first.at(packPath));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->average, average);
    EXPECT_EQ(listed->chunks, updates::cutBytes(bytes, average));
    auto const moved = updates::chunksOf(publish("c", "v2").at(packPath));
    ASSERT_TRUE(moved);
    std::set<std::string> had;
    for (auto const& chunk : listed->chunks) had.insert(chunk.sha256);
    std::size_t fresh = 0;
    // The comparison adds 0 or 1. Looking up digests means that chunks merely shifted by the 4096
    // bytes are not counted as new.
    for (auto const& chunk : moved->chunks) fresh += !had.contains(chunk.sha256);
    // The inserted bytes must land in some chunk, so at least one digest is new. The upper limit
    // is tighter than the three chunks allowed in the chunker's own test.
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, 2u);
}

namespace {

// Holds one server, one state folder and one client per test. The client is built from the
// server's URL and the state path, so it must stay declared after both.
class ChunkedUpdate : public ::testing::Test {
protected:
    HttpServer server;
    TempDir state;
    Client client{state.path(), server.url("/svc"), true};
    // Passed to each install by reference. Once set it stays set, so a test that pauses must clear
    // it before installing again.
    std::atomic<bool> cancel{false};
    std::string const v1 = randomBytes(packSize, 7);

    // Publishes a release and returns its manifest. The version text is the content of the small
    // file, so releases differ even when their packs do not; a chunkAverage of 0 gives a manifest
    // without chunk lists.
    Json serve(std::string const& pack, std::uint64_t chunkAverage, std::string const& version) {
        Release release;
        release.files = {{packPath, pack}, {"data/combat.json", version}};
        release.chunkAverage = chunkAverage;
        return serveRelease(server, release, "/svc");
    }
    // The ranges asked for the pack's object, in order; "" for a whole fetch.
    std::vector<std::string> ranges(std::string const& pack) const {
        // Objects are named by the digest of their content, so requests for the small file or for
        // another pack are left out.
        std::vector<std::string> result;
        for (auto const& request : objectRequests(server, "/svc"))
            if (request.path == "/svc/objects/" + digestOf(pack)) result.push_back(request.range.value_or(""));
        return result;
    }
    void installV1(std::uint64_t chunkAverage = average) {
        client.install(serve(v1, chunkAverage, "1"), {}, cancel);
        // Forgets the requests of the first install, so that a test sees just those of the update.
        server.clearRequests();
    }
    void expectInstalled(Json const& manifest, std::string const& pack) {
        EXPECT_EQ(client.installed(), manifest);
        // EXPECT_TRUE with == keeps 24 MiB of binary data out of the output on failure, which
        // EXPECT_EQ would print.
        EXPECT_TRUE(readFile(client.gameRoot() / packPath) == pack);
        EXPECT_TRUE(readFile(state / ("objects/" + digestOf(pack))) == pack);
        EXPECT_FALSE(fs::exists(state / ("objects/" + digestOf(pack) + ".part")));
    }
};

} // namespace

TEST_F(ChunkedUpdate, OnlyTheChangedChunksTravel) {
    struct Case {
        char const* name;
        std::string v2;
        std::uint64_t v1Average, v2Average;
        // Limits the expectation itself: ranges computed with cutBytes would still match the
        // client's if the chunker wrongly cut the whole file anew.
        std::size_t mostRanges;
    };
    std::vector<Case> const cases = {
        {"one byte changed", flipped(v1, {packSize / 2}), average, average, 1},
        {"4 KiB inserted", inserted(v1, packSize / 2, 4096), average, average, 1},
        {"bytes changed at both ends", flipped(v1, {0, packSize - 1}), average, average, 2},
        // The installed release lists no chunks: its file is cut the same way.
        {"installed without chunk lists", flipped(v1, {packSize / 3}), 0, average, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so the update starts from v1 and not from what the previous
        // case installed. The server is shared, hence the clearing of its requests below.
        TempDir home;
        Client fresh(home.path(), server.url("/svc"), true);
        fresh.install(serve(v1, c.v1Average, "1"), {}, cancel);
        server.clearRequests();
        auto const manifest = serve(c.v2, c.v2Average, "2");
        std::vector<Progress> reports;
        fresh.install(manifest, [&](Progress const& p) { reports.push_back(p); }, cancel);

        auto const expected = rangesBetween(v1, c.v2);
        // Compares exact strings in order, so a chunk fetched needlessly, a split range or a
        // different order fails.
        EXPECT_EQ(ranges(c.v2), expected);
        EXPECT_LE(expected.size(), c.mostRanges);
        // A range may join neighbouring changed chunks, but on average it may not carry more than
        // one chunk of maximum size.
        EXPECT_LE(bytesOf(expected), c.mostRanges * updates::chunkMaximum(average));
        EXPECT_EQ(fresh.installed(), manifest);
        EXPECT_TRUE(readFile(fresh.gameRoot() / packPath) == c.v2);
        EXPECT_TRUE(readFile(home / ("objects/" + digestOf(c.v2))) == c.v2);
        // Bytes taken from disk count as done: the reports climb to the total.
        for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].done, reports[i - 1].done);
        EXPECT_EQ(reports.back().done, reports.back().total);
    }
}

TEST_F(ChunkedUpdate, WithoutChunkListsTheFileIsFetchedWholeAsBefore) {
    installV1(0);
    auto const v2 = flipped(v1, {packSize / 2});
    auto const manifest = serve(v2, 0, "2");
    client.install(manifest, {}, cancel);
    // A single empty entry means one request without a Range header.
    EXPECT_EQ(ranges(v2), std::vector<std::string>{""});
    expectInstalled(manifest, v2);
}

TEST_F(ChunkedUpdate, ADamagedChunkOnDiskIsFetchedNotTrusted) {
    installV1();
    // The installed object is where chunks are read: damage one far from the change.
    auto const object = state / ("objects/" + digestOf(v1));
    // The damage is at 3 MiB and the change at 12 MiB, so they fall in separate chunks and must
    // give two separate requests.
    writeFile(object, flipped(v1, {packSize / 8}));
    auto const v2 = flipped(v1, {packSize / 2});
    auto const manifest = serve(v2, average, "2");
    client.install(manifest, {}, cancel);

    auto const asked = ranges(v2);
    auto const changed = rangesBetween(v1, v2);
    ASSERT_EQ(asked.size(), 2u);
    // Ranges are asked in file order: the damaged chunk lies lower and comes first, the changed
    // one second.
    EXPECT_EQ(asked[1], changed[0]);
    // The arguments run from the damaged bytes to the good ones, which yields the range of v1 that
    // the damaged file lacks. v2 has the same bytes there, so the range holds for it too.
    auto const damaged = rangesBetween(flipped(v1, {packSize / 8}), v1);
    EXPECT_EQ(asked[0], damaged[0]);
    expectInstalled(manifest, v2);
}

// The installed object cut short: its chunks past the cut are fetched in one
// range, not one request each.
TEST_F(ChunkedUpdate, ATruncatedObjectOnDiskCostsOneRangeForWhatItLacks) {
    installV1();
    auto const object = state / ("objects/" + digestOf(v1));
    // The object keeps its first 12 MiB, which include the chunk changed at 3 MiB; the second half
    // can no longer be read from disk.
    fs::resize_file(object, packSize / 2);
    auto const v2 = flipped(v1, {packSize / 8});
    auto const manifest = serve(v2, average, "2");
    client.install(manifest, {}, cancel);
    auto const asked = ranges(v2);
    // The changed chunk, then everything from the cut to the end.
    EXPECT_LE(asked.size(), 2u) << asked.size() << " requests";
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.back().ends_with("-" + std::to_string(packSize - 1))) << asked.back();
    expectInstalled(manifest, v2);
}

// A chunk list that is well formed but false (no chunk digests like the
// object's bytes): one chunk is fetched before the object is fetched whole,
// never a second file's worth.
TEST_F(ChunkedUpdate, AFalseChunkListCostsOneChunkBeforeTheWholeFetch) {
    installV1();
    auto const v2 = flipped(v1, {packSize / 2});
    Release release;
    release.files = {{packPath, v2}, {"data/combat.json", "2"}};
    release.chunkAverage = average;
    auto manifest = manifestOf(release);
    // Each digest is replaced by the digest of its own text, which keeps the 64 lowercase hex
    // digits the rules demand. Sizes and the file's own digest stay true, so the manifest is
    // accepted and the whole object can still be verified.
    for (auto& file : manifest["files"])
        if (file["path"] == packPath)
            for (auto& chunk : file["chunks"]["list"]) chunk["sha256"] = digestOf(chunk["sha256"].get<std::string>());
    serveRelease(server, release, "/svc", manifest);
    client.install(manifest, {}, cancel);
    auto const asked = ranges(v2);
    ASSERT_EQ(asked.size(), 2u);
    // stoull stops at the dash, so the text bytes=100-299 read from index 6 gives 100.
    auto const first = std::stoull(asked[0].substr(6));
    auto const last = std::stoull(asked[0].substr(asked[0].find('-') + 1));
    EXPECT_LE(last - first + 1, updates::chunkMaximum(average));
    EXPECT_EQ(asked[1], "");
    expectInstalled(manifest, v2);
}

TEST_F(ChunkedUpdate, WrongBytesForARangeGiveTheIntegrityMessageAndKeepTheRelease) {
    installV1();
    auto const installed = client.installed();
    auto const v2 = flipped(v1, {packSize / 2});
    auto const manifest = serve(v2, average, "2");
    // The server's object differs from the manifest's in the changed chunk, ranges and whole alike.
    server.route("/svc/objects/" + digestOf(v2), serveBytes(flipped(v2, {packSize / 2 + 10})));
    // The whole object has the same wrong byte as the range, so the fallback fails too and the
    // error reaches the caller.
    EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }),
              std::string("Intégrité incorrecte : ") + packPath + ". Réessayez la mise à jour.");
    // The chunk was refused, then the object fetched whole once.
    EXPECT_EQ(ranges(v2), (std::vector<std::string>{rangesBetween(v1, v2)[0], ""}));
    EXPECT_EQ(client.installed(), installed);
    EXPECT_TRUE(readFile(client.gameRoot() / packPath) == v1);
    // Neither a finished object nor a .part may remain: a kept .part is where the next install
    // resumes, so wrong bytes would be carried into it.
    EXPECT_FALSE(fs::exists(state / ("objects/" + digestOf(v2))));
    EXPECT_FALSE(fs::exists(state / ("objects/" + digestOf(v2) + ".part")));

    // A server answering again as it should: the update goes through.
    serve(v2, average, "2");
    // The same client and manifest are used again, so the failure must leave nothing behind that
    // blocks a retry.
    client.install(manifest, {}, cancel);
    expectInstalled(manifest, v2);
}

TEST_F(ChunkedUpdate, APauseInTheMiddleResumesWithoutFetchingTheKeptBytes) {
    installV1();
    // Changes at 6 MiB and 18 MiB give two ranges, which leaves a point between them at which to
    // pause.
    auto const v2 = flipped(v1, {packSize / 4, 3 * packSize / 4});
    auto const manifest = serve(v2, average, "2");
    auto const expected = rangesBetween(v1, v2);
    ASSERT_EQ(expected.size(), 2u);
    // Paused once the first changed chunk came.
    EXPECT_FALSE(messageOf([&] {
        // Cancels from inside the progress callback, once the server has seen a request for this
        // object. The install must then end with an error and not return as if it were done.
        client.install(manifest, [&](Progress const& p) {
            if (p.label == packPath && !ranges(v2).empty()) cancel = true;
        }, cancel);
    }).empty());
    auto const part = state / ("objects/" + digestOf(v2) + ".part");
    ASSERT_TRUE(fs::exists(part));
    auto const kept = fs::file_size(part);
    // The kept length lies past the start of the first range and short of the whole file, so the
    // pause really fell in the middle.
    EXPECT_GT(kept, std::stoull(expected[0].substr(6)));
    EXPECT_LT(kept, packSize);
    // The .part is a plain prefix of the new file without holes, so its length alone tells where
    // to resume.
    EXPECT_TRUE(readFile(part) == v2.substr(0, kept));

    server.clearRequests();
    cancel = false;
    std::vector<Progress> reports;
    client.install(manifest, [&](Progress const& p) { reports.push_back(p); }, cancel);
    for (auto const& range : ranges(v2)) {
        SCOPED_TRACE(range);
        ASSERT_TRUE(range.starts_with("bytes="));
        // No request may start inside the kept part.
        EXPECT_GE(std::stoull(range.substr(6)), kept);
    }
    EXPECT_EQ(ranges(v2).back(), expected.back());
    // The kept bytes already count in the second report, so progress does not start again from
    // zero. at() throws if fewer than two reports came.
    EXPECT_GE(reports.at(1).done, kept);
    expectInstalled(manifest, v2);
}

// A server that answers a closed range otherwise is not asked for ranges again
// in that run: the object is fetched whole, which works where the server sends
// the whole object, and is refused as before where it sends a wrong part.
TEST_F(ChunkedUpdate, ARangeAnsweredOtherwiseFallsBackToTheWholeObject) {
    installV1();
    auto const installed = client.installed();
    auto const v2 = flipped(v1, {packSize / 2});
    auto const manifest = serve(v2, average, "2");
    auto const asked = rangesBetween(v1, v2)[0];
    auto const first = std::stoull(asked.substr(6));
    auto const last = std::stoull(asked.substr(asked.find('-') + 1));
    auto const total = "/" + std::to_string(v2.size());
    struct Case {
        char const* name;
        int status;
        std::string contentRange;
        // First and last offset of the body sent, both included. In the third case the body is the
        // one asked for and only the announced total is wrong.
        std::uint64_t from, to;
    };
    std::vector<Case> const cases = {
        {"from the asked byte to the end", 206, "bytes " + std::to_string(first) + "-" + std::to_string(v2.size() - 1) + total,
         first, v2.size() - 1},
        {"one byte later", 206, "bytes " + std::to_string(first + 1) + "-" + std::to_string(last) + total, first + 1, last},
        {"another total", 206, "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1", first, last},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler ignores the request, so the fetch of the whole object gets the same 206 as
        // the range did. That is why these installs fail.
        server.route("/svc/objects/" + digestOf(v2), [&](HttpRequest const&, HttpConnection& connection) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!c.contentRange.empty()) headers.emplace_back("Content-Range", c.contentRange);
            connection.send(httpResponse(c.status, v2.substr(c.from, c.to - c.from + 1), headers));
        });
        EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), "Réponse de reprise invalide.");
        EXPECT_EQ(client.installed(), installed);
        EXPECT_TRUE(readFile(client.gameRoot() / packPath) == v1);
    }
    // The whole object for a closed range: taken whole at once, in the same run.
    server.route("/svc/objects/" + digestOf(v2),
                 [&](HttpRequest const&, HttpConnection& connection) { connection.send(httpResponse(200, v2)); });
    // Drops the requests of the three refused installs, so the final check sees one run only.
    server.clearRequests();
    EXPECT_EQ(messageOf([&] { client.install(manifest, {}, cancel); }), "");
    expectInstalled(manifest, v2);
    // The range is asked first again despite the earlier refusals: giving up on ranges lasts for
    // one run.
    EXPECT_EQ(ranges(v2), (std::vector<std::string>{asked, ""}));
}
