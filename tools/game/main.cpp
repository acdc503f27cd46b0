// kestrane: the demo game. Flies squadrons of kestrels over a sky, keeps a
// small save, and records its frame times for the launcher's statistics
// through the game-side recorder. Options and files: README.md beside this file.
#include "statistics.h"
#include "updater.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kes::updates::Json;

namespace {

// Takes a demo flight from the command line to an exit code. Options and two JSON files under the
// root become a World, and a loop draws it at no more than about 60 frames per second until the
// window is closed, Escape is pressed or the frame limit is reached. Frame durations collect in a
// Recorder, whose report is rewritten during the flight and once after it, to a file named by the
// player or through the statistics session. The save is read before SDL starts and written after
// the last report. Errors travel as exceptions to main, but a failed report is only logged.
constexpr char usage[] =
    "kestrane --root DOSSIER --save FICHIER [--editor] [--performance-report FICHIER] [--frames N] "
    "[--launcher-dir DOSSIER] [--commit COMMIT]";
// Enough frames for stable percentiles while the report stays far below the
// recorder's 65536-byte limit, indented as atomicJson writes it.
constexpr std::size_t reportedSamples = 1200;
// Counted in frames, so about every 2 seconds at 60 per second. A shorter run gets only the report
// written after the loop.
constexpr int reportEveryFrames = 120;
constexpr double targetFrameMs = 1000.0 / 60.0;
constexpr float pi = 3.14159265f;

[[noreturn]] void fail(std::string const& message) { throw std::runtime_error(message); }

// An empty save or report path means the option was not given, and that output is skipped. parse
// fills in root and launcherDirectory when they are missing.
struct Arguments {
    fs::path root;
    fs::path save;
    fs::path report;
    fs::path launcherDirectory;
    // Optional so that a given value wins over manifest.json in commitOf.
    std::optional<std::string> commit;
    bool editor = false;
    bool help = false;
    long frames = 0;  // 0: until the window is closed
};

Arguments parse(std::vector<std::string> const& arguments) {
    Arguments parsed;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        // Moves the loop's own index, so a value is consumed and not read again as an option: in
        // "--frames 600", i ends on "600" and the loop goes on after it. `argument` still refers
        // to the option, which the error message needs.
        auto value = [&]() -> std::string const& {
            if (i + 1 >= arguments.size()) fail("Valeur manquante : " + argument);
            return arguments[++i];
        };
        if (argument == "--root") parsed.root = value();
        else if (argument == "--save") parsed.save = value();
        else if (argument == "--editor") parsed.editor = true;
        else if (argument == "--performance-report") parsed.report = value();
        else if (argument == "--frames") {
            auto const& text = value();
            // Nine digits at most keep the number within even a 32-bit long, so stol cannot
            // overflow. Signs and spaces are refused; "0" passes and means no limit.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
                fail("Nombre d’images invalide : " + text);
            parsed.frames = std::stol(text);
        } else if (argument == "--launcher-dir") parsed.launcherDirectory = value();
        else if (argument == "--commit") parsed.commit = value();
        else if (argument == "--help") parsed.help = true;
        else fail("Option inconnue : " + argument);
    }
    // parse runs before play creates its SdlSession, so this call comes before SDL_Init. A null
    // result must be caught here, as a path cannot be built from it.
    if (parsed.root.empty()) {
        char const* base = SDL_GetBasePath();
        if (!base) fail(SDL_GetError());
        parsed.root = base;
    }
    // Must follow the default for root, which it may copy.
    if (parsed.launcherDirectory.empty()) parsed.launcherDirectory = parsed.root;
    return parsed;
}

// Throws both when the file cannot be opened and when its JSON is malformed; openSave relies on
// that to treat the two alike.
Json read(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("Fichier absent : " + file.string());
    return Json::parse(in);
}

// ---------------------------------------------------------------- game data

struct Color {
    Uint8 r = 255, g = 255, b = 255;
};

// Expects "#RRGGBB": "#ff8000" gives 255, 128 and 0. The length test keeps the three substr calls
// inside the text.
Color color(std::string const& text) {
    if (text.size() != 7 || text[0] != '#') fail("Couleur invalide : " + text);
    auto const channel = [&](int at) { return static_cast<Uint8>(std::stoi(text.substr(at, 2), nullptr, 16)); };
    return {channel(1), channel(3), channel(5)};
}

// speed is in radians per second, and its sign gives the direction of the turn. radius is a
// fraction of the shorter side of the output.
struct Squadron {
    int birds = 0;
    float speed = 0, radius = 0;
    Color color;
};

struct World {
    std::string title;
    Color skyTop, skyBottom;
    float wingBeats = 2;
    std::vector<Squadron> squadrons;
};

// at() throws on a missing member, so incomplete data ends the run before a window opens.
World loadWorld(fs::path const& root) {
    auto const gameplay = read(root / "data/gameplay.json");
    auto const combat = read(root / "data/combat.json");
    World world;
    world.title = gameplay.at("title").get<std::string>();
    world.skyTop = color(gameplay.at("sky").at(0).get<std::string>());
    world.skyBottom = color(gameplay.at("sky").at(1).get<std::string>());
    world.wingBeats = gameplay.at("wingBeatsPerSecond").get<float>();
    for (auto const& entry : combat.at("squadrons")) {
        // A negative count becomes 0, for which drawFrame's bird loop never runs and never divides
        // by the count; 200 becomes 64.
        world.squadrons.push_back({std::clamp(entry.at("birds").get<int>(), 0, 64), entry.at("speed").get<float>(),
                                   entry.at("radius").get<float>(), color(entry.at("color").get<std::string>())});
    }
    return world;
}

// -------------------------------------------------------------------- save

// The save is ours alone; a damaged one is left untouched rather than
// overwritten, so the player can still recover it.
struct Save {
    fs::path file;
    // Starts as an object because writeSave calls value() on it, which throws on a null document.
    Json document = Json::object();
    bool writable = true;
};

// Without a path or an existing file, the result is an empty document that is still writable, so a
// first run can create the save. A file that fails to load also gives an empty document, but
// clears writable.
Save openSave(fs::path const& file) {
    Save save{file};
    if (file.empty()) return save;
    std::error_code error;
    if (!fs::exists(file, error)) return save;
    try {
        save.document = read(file);
        // Valid JSON such as [] would break the member access in writeSave, so it takes the same
        // path as a syntax error.
        if (!save.document.is_object()) fail("Sauvegarde illisible.");
    } catch (std::exception const& e) {
        SDL_Log("Sauvegarde ignorée (%s) : %s", file.c_str(), e.what());
        save.writable = false;
        // The assignment above may already have stored a non-object, so the document is reset.
        save.document = Json::object();
    }
    return save;
}

// Counters missing from the document start at 0, and members this function does not touch are
// written back unchanged. With framesFlown at 5000, a run of 600 frames stores 5600.
void writeSave(Save& save, long frames, bool editor) {
    if (save.file.empty() || !save.writable) return;
    auto& d = save.document;
    d["runs"] = d.value("runs", 0) + 1;
    // The type of the default is the type value() returns, so the sum is made in 64 bits.
    d["framesFlown"] = d.value("framesFlown", std::int64_t{0}) + frames;
    if (editor) d["editorRuns"] = d.value("editorRuns", 0) + 1;
    // The run is over by now: a missing folder must not cost it.
    if (save.file.has_parent_path()) fs::create_directories(save.file.parent_path());
    kes::updates::atomicJson(save.file, d);
}

// -------------------------------------------------------------- statistics

// Where the recorder's uploads go: service.json shipped in the release.
struct Service {
    std::string url;
    bool allowLocalHttp = false;
};

// An absent file is a normal case and gives nullopt; a present one must have a url.
std::optional<Service> service(fs::path const& root) {
    auto const file = root / "service.json";
    if (!fs::exists(file)) return std::nullopt;
    auto const document = read(file);
    return Service{document.at("url").get<std::string>(), document.value("allowLocalHttp", false)};
}

// The commit the release was published from, as its manifest copy records it.
std::string commitOf(Arguments const& arguments) {
    if (arguments.commit) return *arguments.commit;
    auto const manifest = arguments.root / "manifest.json";
    if (!fs::exists(manifest)) return {};
    return read(manifest).value("commit", "");
}

// STATE when `report` is a session report in a launcher's store,
// STATE/telemetry/sessions/SESSION.json: the launcher opened that session for
// this run, and only the recorder writes there, while the player shares.
std::optional<fs::path> launcherStateOf(fs::path const& report) {
    if (report.empty()) return std::nullopt;
    // Made absolute and normalized first, so that a relative path or one with ".." still shows its
    // folder names. For /s/telemetry/sessions/a.json the result is /s. Only the text is compared;
    // the file need not exist.
    auto const sessions = fs::absolute(report).lexically_normal().parent_path();
    if (sessions.filename() != "sessions" || sessions.parent_path().filename() != "telemetry") return std::nullopt;
    return sessions.parent_path().parent_path();
}

// Returns null when there is nothing to record into, so callers test the pointer. With a launcher
// report the state folder comes from the report path, and service.json is optional; otherwise it
// is the save's folder, and service.json is required.
std::unique_ptr<kes::statistics::GameSession> openSession(Arguments const& arguments, std::string const& commit) {
    auto const launcherState = launcherStateOf(arguments.report);
    if (!launcherState && arguments.save.empty()) return nullptr;
    auto const target = service(arguments.root);
    // A session of the game's own needs a service to send it to; one the
    // launcher opened is sent by the launcher.
    if (!launcherState && !target) return nullptr;
    try {
        auto const state = launcherState ? *launcherState : fs::absolute(arguments.save).parent_path();
        return std::make_unique<kes::statistics::GameSession>(
            state, arguments.launcherDirectory, commit, target ? target->url : std::string(),
            target && target->allowLocalHttp, launcherState ? fs::absolute(arguments.report) : fs::path());
    } catch (std::exception const& e) {
        // Statistics never stop the game from starting.
        SDL_Log("Rendering statistics: %s", e.what());
        return nullptr;
    }
}

// samples keeps only the latest 1200 frames, about 20 seconds at 60 per second, while the counters
// cover the whole run. On a long run meanMs is therefore not the mean of samples.
struct Recorder {
    std::deque<double> samples;
    long frames = 0;
    double totalMs = 0, worstMs = 0;

    void add(double ms) {
        ++frames;
        totalMs += ms;
        worstMs = std::max(worstMs, ms);
        // Only the stored sample is rounded, 16.6667 to 16.67; the total keeps full precision so
        // that rounding errors do not add up.
        samples.push_back(std::round(ms * 100) / 100);
        if (samples.size() > reportedSamples) samples.pop_front();
    }

    // Works on a copy of the context and resets nothing, so a later report replaces an earlier one
    // without losing its totals.
    Json report(Json const& context) const {
        Json report = context;
        report["schema"] = 1;
        report["samples"] = samples;
        report["frames"] = frames;
        // Without the test, zero frames would give 0/0, which JSON has no number for.
        report["meanMs"] = frames ? std::round(totalMs / frames * 100) / 100 : 0.0;
        report["worstMs"] = std::round(worstMs * 100) / 100;
        return report;
    }
};

// -------------------------------------------------------------------- SDL

struct SdlSession {
    // If this throws, the destructor does not run, so SDL_Quit is reached only after a successful
    // SDL_Init.
    SdlSession() {
        if (!SDL_Init(SDL_INIT_VIDEO)) fail(SDL_GetError());
    }
    SdlSession(SdlSession const&) = delete;
    SdlSession& operator=(SdlSession const&) = delete;
    ~SdlSession() { SDL_Quit(); }
};
struct DestroyWindow {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
struct DestroyRenderer {
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
};

SDL_FColor blend(Color a, Color b, float t) {
    auto const mix = [t](Uint8 x, Uint8 y) { return (x + (y - x) * t) / 255.0f; };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 1.0f};
}

// Covers the whole output, which is why drawFrame needs no separate clear. The two triangles share
// a diagonal, and interpolation between corner colours makes the gradient.
void drawSky(SDL_Renderer* renderer, World const& world, float w, float h) {
    SDL_FColor const top = blend(world.skyTop, world.skyBottom, 0), bottom = blend(world.skyTop, world.skyBottom, 1);
    SDL_Vertex corners[4] = {{{0, 0}, top, {}}, {{w, 0}, top, {}}, {{w, h}, bottom, {}}, {{0, h}, bottom, {}}};
    int const order[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(renderer, nullptr, corners, 4, order, 6);
}

// One kestrel: a body and two wings whose tips beat with `beat` in [-1, 1].
void drawBird(SDL_Renderer* renderer, SDL_FPoint at, float heading, float size, float beat, Color c) {
    // Turns bird coordinates into pixels by rotating, scaling and then moving them. With heading 0
    // and size 10, point(1.2, 0) lies 12 pixels to the right of `at`.
    auto const point = [&](float forward, float side) {
        float const cs = std::cos(heading), sn = std::sin(heading);
        return SDL_FPoint{at.x + (forward * cs - side * sn) * size, at.y + (forward * sn + side * cs) * size};
    };
    SDL_FColor const body{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
    SDL_FColor const wing{body.r * 0.8f, body.g * 0.8f, body.b * 0.8f, 1.0f};
    // Runs from 0.6 to 1.6, so the wings never fold to nothing.
    float const span = 1.1f + 0.5f * beat;
    SDL_Vertex v[7] = {
        {point(1.2f, 0), body, {}},  {point(-0.9f, 0.25f), body, {}}, {point(-0.9f, -0.25f), body, {}},
        {point(0.2f, 0), wing, {}},  {point(-0.4f, span), wing, {}},   {point(-0.4f, -span), wing, {}},
        {point(-0.2f, 0), wing, {}},
    };
    // The body comes first and the wings are painted over it; both wings share the edge between
    // vertices 3 and 6.
    int const order[9] = {0, 1, 2, 3, 4, 6, 3, 5, 6};
    SDL_RenderGeometry(renderer, nullptr, v, 7, order, 9);
}

// Motion depends on elapsed seconds, not on the frame number, so a slow frame does not slow the
// flight. `frame` is only shown in the label.
void drawFrame(SDL_Renderer* renderer, World const& world, double seconds, long frame, bool editor) {
    int w = 0, h = 0;
    // Asked for on each frame because the window can be resized.
    SDL_GetCurrentRenderOutputSize(renderer, &w, &h);
    float const fw = static_cast<float>(w), fh = static_cast<float>(h);
    drawSky(renderer, world, fw, fh);
    SDL_FPoint const centre{fw / 2, fh / 2};
    // The shorter side keeps circles round and in proportion: at 960 by 540, a radius of 0.3 is
    // 162 pixels.
    float const scale = std::min(fw, fh);
    if (editor) {
        // The workshop shows the flight circles the squadrons follow.
        SDL_SetRenderDrawColor(renderer, 255, 255, 255, 60);
        for (auto const& squadron : world.squadrons) {
            for (int step = 0; step < 90; ++step) {
                float const a = step * 2 * pi / 90;
                SDL_RenderPoint(renderer, centre.x + std::cos(a) * squadron.radius * scale,
                                centre.y + std::sin(a) * squadron.radius * scale);
            }
        }
    }
    for (auto const& squadron : world.squadrons) {
        for (int bird = 0; bird < squadron.birds; ++bird) {
            // Spreads the birds evenly around the circle; four of them sit a quarter turn apart.
            float const angle = static_cast<float>(seconds) * squadron.speed + bird * 2 * pi / squadron.birds;
            // Moves each bird up to 6% off the circle. Adding the index shifts the phase, so
            // neighbours do not drift in unison.
            float const wobble = 1 + 0.06f * std::sin(static_cast<float>(seconds) * 1.7f + bird);
            SDL_FPoint const at{centre.x + std::cos(angle) * squadron.radius * scale * wobble,
                                centre.y + std::sin(angle) * squadron.radius * scale * wobble};
            // The tangent of the circle, a quarter turn ahead of the angle, or behind it when the
            // squadron turns the other way.
            float const heading = angle + (squadron.speed >= 0 ? pi / 2 : -pi / 2);
            float const beat = std::sin(static_cast<float>(seconds) * world.wingBeats * 2 * pi + bird);
            drawBird(renderer, at, heading, scale * 0.018f, beat, squadron.color);
        }
    }
    SDL_SetRenderDrawColor(renderer, 230, 230, 230, 255);
    SDL_RenderDebugTextFormat(renderer, 12, 12, "KESTRANE  image %ld%s", frame, editor ? "  [atelier]" : "");
}

// Locals are destroyed in reverse order: renderer, window, session, then SDL. Keep the
// declarations in this order.
int play(Arguments const& arguments) {
    if (arguments.help) {
        std::cout << usage << '\n';
        return 0;
    }
    auto const world = loadWorld(arguments.root);
    auto save = openSave(arguments.save);
    auto const commit = commitOf(arguments);

    SdlSession sdl;
    // Destroyed before SDL quits: its last act starts the background upload.
    auto session = openSession(arguments, commit);
    std::unique_ptr<SDL_Window, DestroyWindow> window(
        SDL_CreateWindow(world.title.c_str(), 960, 540, SDL_WINDOW_RESIZABLE));
    if (!window) fail(SDL_GetError());
    std::unique_ptr<SDL_Renderer, DestroyRenderer> renderer(SDL_CreateRenderer(window.get(), nullptr));
    if (!renderer) fail(SDL_GetError());
    // A refusal is not fatal: it is noted in the report, and the delay in the loop does the
    // pacing.
    bool const vsync = SDL_SetRenderVSync(renderer.get(), 1);
    // Without blending, the alpha of 60 on the flight circles would have no effect.
    SDL_SetRenderDrawBlendMode(renderer.get(), SDL_BLENDMODE_BLEND);

    Recorder recorder;
    // A report file the player named is written as asked. A session's report
    // goes through the recorder, which asks for consent before every write:
    // the player may withdraw it while playing.
    fs::path const namedReport = launcherStateOf(arguments.report) ? fs::path() : arguments.report;
    // This name and the next may be null, hence the empty strings in the context.
    char const* driver = SDL_GetCurrentVideoDriver();
    char const* rendererName = SDL_GetRendererName(renderer.get());
    Json const context{{"commit", commit},
                       {"editor", arguments.editor},
                       {"renderer", rendererName ? rendererName : ""},
                       {"videoDriver", driver ? driver : ""},
                       {"vsync", vsync}};

    // A named file takes precedence: when one is given, an open session receives no report.
    auto const writeReport = [&] {
        try {
            if (!namedReport.empty()) kes::updates::atomicJson(namedReport, recorder.report(context));
            else if (session) session->writeReport(recorder.report(context));
        } catch (std::exception const& e) {
            SDL_Log("Rendering statistics: %s", e.what());
        }
    };

    Uint64 const frequency = SDL_GetPerformanceFrequency();
    Uint64 const start = SDL_GetPerformanceCounter();
    Uint64 previous = start;
    long frame = 0;
    // Tested only between frames, so the frame in which the player quits is still drawn, timed and
    // counted.
    for (bool running = true; running && (arguments.frames == 0 || frame < arguments.frames);) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_EVENT_QUIT) running = false;
            if (event.type == SDL_EVENT_KEY_DOWN && event.key.key == SDLK_ESCAPE) running = false;
        }
        double const seconds = static_cast<double>(SDL_GetPerformanceCounter() - start) / frequency;
        drawFrame(renderer.get(), world, seconds, frame, arguments.editor);
        SDL_RenderPresent(renderer.get());
        ++frame;

        Uint64 now = SDL_GetPerformanceCounter();
        // Measured from the end of the previous frame, so it includes event handling and any
        // report written since then.
        double elapsed = static_cast<double>(now - previous) * 1000.0 / frequency;
        // Some drivers accept vertical sync without pacing (offscreen): keep
        // about 60 frames per second whatever they claim.
        if (elapsed < targetFrameMs - 1) {
            // In nanoseconds: after 5 ms of work it waits about 11.67 ms. The 1 ms margin in the
            // test leaves frames already paced by vertical sync alone. The clock is read again so
            // that the wait is part of the recorded time.
            SDL_DelayPrecise(static_cast<Uint64>((targetFrameMs - elapsed) * 1e6));
            now = SDL_GetPerformanceCounter();
            elapsed = static_cast<double>(now - previous) * 1000.0 / frequency;
        }
        previous = now;
        recorder.add(elapsed);
        if (frame % reportEveryFrames == 0) writeReport();
        if (session) session->tick(false);
    }
    // Picks up the frames since the last multiple of 120: a run of 250 reports at 120, at 240 and
    // here. Report errors are caught inside, so the save is still written.
    writeReport();
    writeSave(save, frame, arguments.editor);
    return 0;
}

} // namespace

// Parsing is inside the try too, so a bad option also ends as a message and exit code 1.
int main(int argc, char** argv) {
    try {
        return play(parse(std::vector<std::string>(argv, argv + argc)));
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
