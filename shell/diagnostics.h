// Unattended runs: widget rectangles, the PNG capture and the per-frame
// diagnostics document.
#pragma once

#include "updater.h"

#include <SDL3/SDL.h>

#include <filesystem>

namespace kes {

// Stores ImGui's last item rectangle as [x, y, width, height] under `name` in
// `items` (created on first use; a widget not drawn keeps its last rectangle).
void recordItem(updates::Json& items, char const* name);

// Writes the renderer's current target as an RGBA PNG, creating the parent
// folders. Throws SDL's error text, or "Capture du lanceur impossible." when
// the file cannot be written.
void capture(SDL_Renderer* renderer, std::filesystem::path const& file);

} // namespace kes
