/*
 * Draws the launcher's buttons in two layers: an ImGui button takes the input, then icons,
 * captions and outlines go over it through the window's draw list. Vertical positions come in
 * unscaled and are multiplied by the layout's s, as are nearly all sizes. Each button is passed to
 * recordItem() right after it is submitted, while it is still ImGui's last item.
 * primaryDecoration() submits no button of its own and draws over the one its caller has just
 * made.
 */
#include "widgets.h"

#include "diagnostics.h"
#include "window.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string_view>

namespace kes {

using updates::Json;

namespace {
// Rounds to the nearest pixel and never goes below 1: at s = 0.78 an 18-unit caption is 14.04 and
// becomes 14, while a size of 0.3 becomes 1 rather than 0.
float wholePixels(float size) { return std::max(1.0f, std::round(size)); }
} // namespace

// Measures at the same rounded size drawText() uses; otherwise centred captions would sit off
// centre. FLT_MAX and 0 turn off the width limit and wrapping.
float textWidth(ImFont* font, float size, char const* text) {
    return font->CalcTextSizeA(wholePixels(size), FLT_MAX, 0, text).x;
}

void drawText(ImDrawList* draw, ImFont* font, float size, ImVec2 at, ImU32 colour, char const* text) {
    draw->AddText(font, wholePixels(size), at, colour, text);
}

bool recordedButton(char const* label, Json& items, char const* name) {
    bool const pressed = ImGui::Button(label);
    recordItem(items, name);
    return pressed;
}

bool frameButton(char const* id, ImVec2 at, Json& items, char const* name) {
    // Position and size are taken as given, not scaled by the layout.
    ImGui::SetCursorPos(at);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.02f, 0.04f, 0.07f, 0.65f));
    bool const pressed = ImGui::Button(id, ImVec2(40, 30));
    ImGui::PopStyleColor();
    recordItem(items, name);
    return pressed;
}

void newsIcon(ImDrawList* draw, ImVec2 c, float s) {
    draw->AddRect(ImVec2(c.x - 8 * s, c.y - 11 * s), ImVec2(c.x + 8 * s, c.y + 11 * s), cream, 1, 0, s);
    for (float dy : {-5.0f, 0.0f, 5.0f})
        draw->AddLine(ImVec2(c.x - 4 * s, c.y + dy * s), ImVec2(c.x + 4 * s, c.y + dy * s), cream, s);
}

void settingsIcon(ImDrawList* draw, ImVec2 c, float s) {
    draw->AddCircle(c, 7 * s, cream, 24, s);
    draw->AddCircle(c, 2 * s, cream, 16, s);
    // Eight teeth, 45° apart, each running from radius 8 to 12, just outside the ring of radius 7.
    // For i = 2 the direction is (0, 1), straight down, as y grows downwards.
    for (int i = 0; i < 8; ++i) {
        float const a = static_cast<float>(i) * std::numbers::pi_v<float> / 4;
        ImVec2 const d(std::cos(a), std::sin(a));
        draw->AddLine(ImVec2(c.x + d.x * 8 * s, c.y + d.y * 8 * s), ImVec2(c.x + d.x * 12 * s, c.y + d.y * 12 * s),
                      cream, s);
    }
}

bool tab(char const* id, char const* caption, float y, Layout const& l, Art const& art, Json& items, char const* name,
         void (*icon)(ImDrawList*, ImVec2, float)) {
    float const s = l.s;
    ImGui::SetCursorPos(ImVec2(l.margin, y * s));
    // Fully transparent at rest, so the tab shows a background only under the pointer or while
    // held. The two pushes are matched by PopStyleColor(2); a wrong count would leak colours into
    // later widgets.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.70f, 0.53f, 0.26f, 0.14f));
    bool const pressed = ImGui::Button(id, ImVec2(l.contentWidth, 42 * s));
    ImGui::PopStyleColor(2);
    recordItem(items, name);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The draw list takes screen coordinates while SetCursorPos() takes window ones, so icon and
    // button line up only if the ImGui window sits unscrolled at the screen origin. 21 is half the
    // button's height of 42.
    icon(draw, ImVec2(l.margin + 18 * s, (y + 21) * s), s);
    drawText(draw, art.titleFont, 18 * s, ImVec2(l.margin + 48 * s, (y + 10) * s), cream, caption);
    return pressed;
}

bool secondaryButton(char const* id, char const* caption, float y, Layout const& l, Art const& art, Json& items,
                     char const* name, bool enabled) {
    float const s = l.s;
    ImGui::SetCursorPos(ImVec2(l.margin, y * s));
    // Stays open until the drawing is done: the dimmed alpha that GetColorU32() reads below lasts
    // only until EndDisabled(). Inside it, a disabled button also reports no press.
    ImGui::BeginDisabled(!enabled);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.02f, 0.04f, 0.07f, 0.65f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.70f, 0.53f, 0.26f, 0.30f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.70f, 0.53f, 0.26f, 0.45f));
    bool const pressed = ImGui::Button(id, ImVec2(l.contentWidth, 34 * s));
    ImGui::PopStyleColor(3);
    recordItem(items, name);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 const p0 = ImGui::GetItemRectMin(), p1 = ImGui::GetItemRectMax();
    // Drawn by hand, so faded by hand too when disabled (GetColorU32 applies the style's alpha).
    ImU32 const colour = ImGui::GetColorU32(gold);
    draw->AddRect(p0, p1, colour, 4 * s, 0, s);
    float const size = 18 * s;
    // Centred across the column, then moved 10 units right to leave room for the arrow on the
    // left.
    float const x = p0.x + (l.contentWidth - textWidth(art.titleFont, size, caption)) / 2 + 10 * s;
    drawText(draw, art.titleFont, size, ImVec2(x, p0.y + (34 * s - size) / 2 - s), colour, caption);
    // A downward arrow: the rest of the download.
    ImVec2 const c(p0.x + 22 * s, p0.y + 17 * s);
    draw->AddLine(ImVec2(c.x, c.y - 8 * s), ImVec2(c.x, c.y + 5 * s), colour, 1.5f * s);
    draw->AddTriangleFilled(ImVec2(c.x - 5 * s, c.y + 2 * s), ImVec2(c.x + 5 * s, c.y + 2 * s),
                            ImVec2(c.x, c.y + 8 * s), colour);
    ImGui::EndDisabled();
    return pressed;
}

namespace {

// An hourglass where the play arrow stands: the button waits for work to end.
void hourglass(ImDrawList* draw, ImVec2 p0, float s, ImU32 colour) {
    // Offsets assume a button 76 units high: the waist at 38 is its middle, with the glass
    // reaching 12 units above and below, the same height as the play arrow.
    float const left = p0.x + 23 * s, right = p0.x + 39 * s, middle = p0.x + 31 * s;
    float const top = p0.y + 26 * s, waist = p0.y + 38 * s, bottom = p0.y + 50 * s;
    draw->AddLine(ImVec2(left - 2 * s, top), ImVec2(right + 2 * s, top), colour, 2 * s);
    draw->AddLine(ImVec2(left - 2 * s, bottom), ImVec2(right + 2 * s, bottom), colour, 2 * s);
    draw->AddTriangle(ImVec2(left, top + s), ImVec2(right, top + s), ImVec2(middle, waist), colour, 1.5f * s);
    draw->AddTriangle(ImVec2(middle, waist), ImVec2(left, bottom - s), ImVec2(right, bottom - s), colour, 1.5f * s);
    // The sand run down.
    draw->AddTriangleFilled(ImVec2(middle, waist + 5 * s), ImVec2(left + 3 * s, bottom - s),
                            ImVec2(right - 3 * s, bottom - s), colour);
}

} // namespace

// The caller's button must still be ImGui's last item, since its rectangle is read here. The
// label, hairlines and icon assume it is contentWidth wide and 76 units high.
void primaryDecoration(Layout const& l, Art const& art, char const* label, PrimaryLook look, bool hovered,
                       bool outlined) {
    float const s = l.s;
    bool const live = look == PrimaryLook::ready;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 const p0 = ImGui::GetItemRectMin(), p1 = ImGui::GetItemRectMax();
    // Not clickable: the gold dulled to bronze, and no light under the pointer.
    ImU32 const top = !live ? rgba(160, 141, 108, 255) : hovered ? rgba(255, 224, 153, 255) : rgba(242, 206, 135, 255);
    // Hovering brightens only the top colour, and only when live. AddRectFilledMultiColor() takes
    // its corners clockwise from the upper left, hence top twice, then bottom twice.
    ImU32 const bottom = live ? rgba(163, 114, 40, 255) : rgba(92, 74, 48, 255);
    draw->AddRectFilledMultiColor(p0, p1, top, top, bottom, bottom);
    draw->AddRect(p0, p1, live ? gold : rgba(238, 198, 123, 110), 5 * s, 0, outlined ? 3 * s : 1.5f * s);
    for (int i = 3; i <= 69; i += 3)
        draw->AddLine(ImVec2(p0.x + 3 * s, p0.y + static_cast<float>(i) * s),
                      ImVec2(p1.x - 3 * s, p0.y + static_cast<float>(i) * s), rgba(255, 240, 180, i % 2 ? 20 : 9),
                      0.5f * s);
    // size() counts UTF-8 bytes, not letters. "REPRENDRE" has 9 and gets the large size;
    // "PATIENCE…" shows 9 characters but takes 11 bytes, as the ellipsis needs 3, and gets the
    // small one.
    float const size = std::string_view(label).size() > 10 ? 25 * s : 34 * s;
    float const x = p0.x + (l.contentWidth - textWidth(art.titleFont, size, label)) / 2 + 12 * s;
    // Centres the text in the 76 units, then lifts it by 2: at size 34 it starts 19 units down, at
    // size 25 it starts 23.5 down.
    float const y = p0.y + (76 * s - size) / 2 - 2 * s;
    ImU32 const ink = live ? rgba(30, 23, 10, 255) : rgba(30, 23, 10, 190);
    drawText(draw, art.titleFont, size, ImVec2(x, y), ink, label);
    if (look == PrimaryLook::ready)
        draw->AddTriangleFilled(ImVec2(p0.x + 23 * s, p0.y + 26 * s), ImVec2(p0.x + 23 * s, p0.y + 50 * s),
                                ImVec2(p0.x + 40 * s, p0.y + 38 * s), rgba(49, 34, 11, 255));
    else if (look == PrimaryLook::busy)
        hourglass(draw, p0, s, rgba(49, 34, 11, 200));
}

} // namespace kes
