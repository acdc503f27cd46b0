// The launcher's own widgets and colours, drawn with Dear ImGui: the frame
// buttons, the tabs with their icons, the primary button's decoration.
#pragma once

#include "updater.h"
#include "view.h"

#include <imgui.h>

namespace kes {

struct Art;

constexpr ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }
inline constexpr ImU32 cream = rgba(244, 234, 216, 255);
inline constexpr ImU32 gold = rgba(238, 198, 123, 255);

// Text is drawn at whole pixel sizes, the sizes its glyphs are rasterised at:
// a glyph scaled by a fraction is blurred, or loses a row when sampled at its nearest texel.
float textWidth(ImFont* font, float size, char const* text);
void drawText(ImDrawList* draw, ImFont* font, float size, ImVec2 at, ImU32 colour, char const* text);

// An ImGui button recorded under `name` for the diagnostics document.
bool recordedButton(char const* label, updates::Json& items, char const* name);

// A 40 × 30 button of the window's own frame; returns true when pressed.
bool frameButton(char const* id, ImVec2 at, updates::Json& items, char const* name);

void newsIcon(ImDrawList* draw, ImVec2 centre, float s);
void settingsIcon(ImDrawList* draw, ImVec2 centre, float s);

// A tab of the left column; returns true when pressed.
bool tab(char const* id, char const* caption, float y, Layout const& l, Art const& art, updates::Json& items,
         char const* name, void (*icon)(ImDrawList*, ImVec2, float));

// The smaller, outlined button of a second choice beside the primary one, at
// `y` (unscaled) across the column; greyed and inert unless `enabled`.
// Returns true when pressed.
bool secondaryButton(char const* id, char const* caption, float y, Layout const& l, Art const& art,
                     updates::Json& items, char const* name, bool enabled);

// The gradient, outline, hairlines, label and icon drawn over the primary
// button (the last item): the play arrow when it accepts a click, an
// hourglass on dulled gold while work keeps it waiting, no icon otherwise.
// `outlined`: the thick outline of keyboard navigation.
void primaryDecoration(Layout const& l, Art const& art, char const* label, PrimaryLook look, bool hovered,
                       bool outlined);

} // namespace kes
