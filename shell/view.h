// What the main screen shows for a state, decided without drawing anything:
// the layout's sizes, the status line, the primary button, the server
// indicator, the illustration's crop. Pure functions, testable without SDL.
#pragma once

#include "snapshot.h"

namespace kes {

// Sizes derived from the window so the layout keeps its proportions.
struct Layout {
    float width, height, s, panelWidth, margin, contentWidth;
};
Layout layoutFor(float width, float height);

// What one frame draws from: the worker's snapshot and the game watch.
struct View {
    Snapshot const& state;
    bool gameRunning;
    bool offline;
};

char const* statusLine(View const& view);
char const* primaryLabel(View const& view);
// The caption of the second button beside an installed game, or null: an
// update stopped half way (paused, or failed for want of room or of the
// service) is resumed there ("REPRENDRE"), one that failed before its first
// byte is tried again there ("METTRE À JOUR"); the primary button then plays.
char const* updateBeside(View const& view);
// The primary button accepts a click.
bool primaryEnabled(View const& view);
// How the primary button looks: ready for a click, waiting for work to end
// (the hourglass), or inert for another reason (the game runs, offline
// without a game).
enum class PrimaryLook { ready, busy, inert };
PrimaryLook primaryLook(View const& view);
// A click on the primary button installs (or updates, or resumes a first
// installation) rather than plays.
bool primaryInstalls(Snapshot const& state);
// The progress block under the button.
bool progressShown(Snapshot const& state);
char const* serverText(View const& view);
bool serverReached(View const& view);
// Buttons that change the installation wait while a task or the game runs.
bool installationLocked(View const& view);

// A source rectangle in texture pixels.
struct Crop {
    float x, y, w, h;
};
// The part of a w×h picture that fills a width×height window without distortion.
Crop cover(float w, float h, float width, float height);

} // namespace kes
