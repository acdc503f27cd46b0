// The parts of the main screen, each drawn from the one snapshot of the frame.
#pragma once

#include "options.h"
#include "snapshot.h"
#include "updater.h"
#include "view.h"

#include <SDL3/SDL.h>

struct ImDrawList;

namespace kes {

struct Art;

// Everything a part of the screen draws from in one frame.
struct Frame {
    Layout const& layout;
    View const& view;
    Art const& art;
    Options const& options;
    updates::Json& items;  // widget rectangles for the diagnostics document
};

// What the player pressed in the left column this frame.
struct LeftColumnInput {
    bool minimize = false;
    bool close = false;
    bool primary = false;
    bool resume = false;
    bool pause = false;
    bool news = false;
    bool settings = false;
};

// The window buttons, the status line, the primary button, the progress, the
// button that resumes a pending update beside an installed game, the tabs,
// the status message, the news teaser and the version; then the server
// indicator at the bottom right.
LeftColumnInput leftColumn(Frame const& frame);

// What the player did with the statistics question this frame.
enum class ConsentAnswer { none, yes, no, page };

// The statistics question at the bottom right: what is shared and why, a link
// to the statistics page, Oui and Non.
ConsentAnswer consentQuestion(Frame const& frame);

// The content of the "Actualités" panel.
void newsPanel();

// The shades, the title and its rule, drawn into `draw` (what depends only on
// the window's size).
void backdropShapes(ImDrawList* draw, Layout const& l, Art const& art);

// The diagnostics document of the frame just presented.
// `consentAsked`: the statistics question is on screen.
updates::Json diagnosticsDocument(SDL_Window* window, SDL_Renderer* renderer, Frame const& frame,
                                  std::uint64_t frameCount, char const* status, std::string const& installationDirectory,
                                  bool consentAsked);

} // namespace kes
