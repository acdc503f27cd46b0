// The left column of the main screen and the server indicator.
#include "diagnostics.h"
#include "screen.h"
#include "widgets.h"
#include "window.h"

#include <imgui.h>

namespace kes {

namespace {

// Text is placed relative to the window and the dot in screen coordinates; they line up because
// leftColumn puts its window at (0, 0). An error takes precedence over an installed game in the
// dot's colour.
void statusLineAndDot(Frame const& f, ImDrawList* draw) {
    Layout const& l = f.layout;
    ImGui::SetCursorPos(ImVec2(l.margin + 20 * l.s, 260 * l.s));
    ImGui::TextUnformatted(statusLine(f.view));
    Snapshot const& state = f.view.state;
    ImU32 const dot = state.error ? rgba(242, 146, 105, 255) : state.installed ? rgba(116, 233, 163, 255) : gold;
    draw->AddCircleFilled(ImVec2(l.margin + 5 * l.s, 270 * l.s), 4 * l.s, dot, 20);
}

// The button has an empty label and serves for input; primaryDecoration paints its face afterwards
// from the hover and focus read here. While disabled, ImGui reports neither a press nor a hover.
bool primaryButton(Frame const& f) {
    Layout const& l = f.layout;
    ImGui::SetCursorPos(ImVec2(l.margin, 305 * l.s));
    ImGui::BeginDisabled(!primaryEnabled(f.view));
    bool const pressed = ImGui::Button("##primary", ImVec2(l.contentWidth, 76 * l.s));
    bool const hovered = ImGui::IsItemHovered();
    // The thick outline shows where keyboard navigation stands, not where the mouse clicked.
    bool const outlined = ImGui::IsItemFocused() && ImGui::GetIO().NavVisible;
    ImGui::EndDisabled();
    // Recorded while the button is still ImGui's last item.
    recordItem(f.items, "play");
    primaryDecoration(l, f.art, primaryLabel(f.view), primaryLook(f.view), hovered, outlined);
    return pressed;
}

// The speed's line has its place as long as a task works, empty or not, so
// that nothing under it moves when it fills.
bool detailShown(Snapshot const& state) { return state.busy(); }

// Returns true when Pause was pressed.
bool progressBlock(Frame const& f) {
    Layout const& l = f.layout;
    Snapshot const& state = f.view.state;
    ImGui::SetCursorPos(ImVec2(l.margin, 397 * l.s));
    // No total yet gives an empty bar instead of a division by zero. The division is done in
    // double and narrowed last: 262144000 of 1048576000 bytes gives 0.25, and the text below reads
    // "250 / 1000 Mio".
    float const fraction =
        state.total == 0 ? 0.0f : static_cast<float>(static_cast<double>(state.done) / static_cast<double>(state.total));
    ImGui::ProgressBar(fraction, ImVec2(l.contentWidth, 5 * l.s), "");
    ImGui::SetCursorPos(ImVec2(l.margin, 410 * l.s));
    bool const counted = state.total > 0;
    if (counted) ImGui::Text("%.0f / %.0f Mio", static_cast<double>(state.done) / 1048576.0,
                             static_cast<double>(state.total) / 1048576.0);
    // Before any total, what is known: the disk being read, or the service being reached.
    else ImGui::TextUnformatted(state.transferDetail.empty() ? "Connexion au serveur…" : state.transferDetail.c_str());
    // Without a total, the detail has already taken the place of the byte count, so it is not
    // repeated on a second line.
    if (counted && detailShown(state)) {
        ImGui::SetCursorPos(ImVec2(l.margin, 432 * l.s));
        ImGui::TextDisabled("%s", state.transferDetail.c_str());
    }
    ImGui::SetCursorPos(ImVec2(l.margin, 410 * l.s));
    if (!state.installing()) return false;
    // Pause sits at the end of the bytes' line.
    float const pauseWidth = ImGui::CalcTextSize("Pause").x + ImGui::GetStyle().FramePadding.x * 2;
    // The width adds the frame padding on both sides, as SmallButton does, so the right edges
    // meet: with a margin of 40, a content width of 300 and a button 46 wide, it starts at 294 and
    // ends at 340.
    ImGui::SetCursorPos(ImVec2(l.margin + l.contentWidth - pauseWidth, 410 * l.s));
    bool const pressed = ImGui::SmallButton("Pause");
    recordItem(f.items, "pause");
    return pressed;
}

// Placed from the bottom edge, so it does not move with the rows above it; leftColumn decides when
// there is room.
void newsTeaser(Frame const& f, ImDrawList* draw) {
    Layout const& l = f.layout;
    float const s = l.s;
    drawText(draw, f.art.bodyFont, 13 * s, ImVec2(l.margin, l.height - 155 * s), gold, "DERNIÈRES NOUVELLES");
    drawText(draw, f.art.titleFont, 21 * s, ImVec2(l.margin, l.height - 124 * s), cream, "Deux arènes, un même défi.");
    drawText(draw, f.art.bodyFont, 15 * s, ImVec2(l.margin, l.height - 88 * s), rgba(179, 179, 179, 255),
                  "L’île flottante et le Vantrel.");
}

// Uses the foreground list, which ImGui draws over its windows, so an open panel does not hide it.
// The text is right-aligned and the dot follows its left end: at width 1280, scale 1 and a text
// 120 wide, the text starts at 1130 and the dot is centred on 1116.
void serverIndicator(Frame const& f) {
    Layout const& l = f.layout;
    float const s = l.s;
    char const* text = serverText(f.view);
    ImDrawList* front = ImGui::GetForegroundDrawList();
    float const x = l.width - 30 * s - textWidth(f.art.bodyFont, 14 * s, text);
    drawText(front, f.art.bodyFont, 14 * s, ImVec2(x, l.height - 37 * s), cream, text);
    front->AddCircleFilled(ImVec2(x - 14 * s, l.height - 28 * s), 4 * s,
                           serverReached(f.view) ? rgba(113, 235, 163, 255) : rgba(179, 179, 179, 255), 20);
}

} // namespace

// Draws the column from top to bottom in one window as large as the output, and reports presses in
// the returned input without acting on them. Must run inside an ImGui frame. The rows below the
// primary button depend on what is shown above them, so a new row has to be counted in their
// offsets too.
LeftColumnInput leftColumn(Frame const& f) {
    Layout const& l = f.layout;
    float const s = l.s;
    Snapshot const& state = f.view.state;
    LeftColumnInput input;

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(l.width, l.height));
    // Never brought to the front: a click on the column must leave the side panel above it and usable.
    ImGui::Begin("Kestrane", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::SetWindowFontScale(s);
    ImDrawList* draw = ImGui::GetWindowDrawList();

    // The two window buttons and their strokes use plain pixels, not the layout's scale. Each
    // glyph is drawn from the rectangle of the last item, so it has to be read again after the
    // second button.
    input.minimize = frameButton("##minimize", ImVec2(l.width - 94, 8), f.items, "minimize");
    ImVec2 at = ImGui::GetItemRectMin();
    draw->AddLine(ImVec2(at.x + 13, at.y + 17), ImVec2(at.x + 27, at.y + 17), cream, 1.7f);
    input.close = frameButton("##close-window", ImVec2(l.width - 50, 8), f.items, "close-window");
    at = ImGui::GetItemRectMin();
    draw->AddLine(ImVec2(at.x + 15, at.y + 10), ImVec2(at.x + 25, at.y + 20), cream, 1.7f);
    draw->AddLine(ImVec2(at.x + 25, at.y + 10), ImVec2(at.x + 15, at.y + 20), cream, 1.7f);

    statusLineAndDot(f, draw);
    input.primary = primaryButton(f);

    bool const progress = progressShown(state);
    if (progress) input.pause = progressBlock(f);
    // Under the progress it belongs to; what follows moves down to make room.
    char const* beside = updateBeside(f.view);
    bool const resume = beside != nullptr;
    if (resume)
        input.resume = secondaryButton("##resume", beside, progress ? 440 : 397, l, f.art, f.items, "resume",
                                       !installationLocked(f.view));
    // The line of the speed, while a task works, pushes the rest down as well.
    float const shift = (resume ? 34.0f : 0.0f) + (progress && detailShown(state) ? 22.0f : 0.0f);

    input.news = tab("##news", "ACTUALITÉS", (progress ? 452 : 416) + shift, l, f.art, f.items, "news", newsIcon);
    input.settings = tab("##settings", "PARAMÈTRES", (progress ? 497 : 466) + shift, l, f.art, f.items, "settings",
                         settingsIcon);

    ImGui::SetCursorPos(ImVec2(l.margin, ((progress ? 548 : 520) + shift) * s));
    ImGui::PushTextWrapPos(l.panelWidth - l.margin);
    // Unformatted, so a percent sign in the message is printed as it is.
    ImGui::TextUnformatted(state.status.c_str());
    ImGui::PopTextWrapPos();

    // The teaser keeps its place while the rows move: at height 720 and scale 1 it starts at 565,
    // and a message pushed down to 604 by a running task would be drawn across it.
    if (!state.busy() && !state.error && !progress) newsTeaser(f, draw);

    ImGui::SetCursorPos(ImVec2(l.margin, l.height - 52 * s));
    ImGui::TextDisabled("Lanceur %s", version);
    ImGui::End();

    // Needs no current window, as it draws straight into the foreground list.
    serverIndicator(f);
    return input;
}

// Opens no window of its own: the text goes into whichever one is current, so the caller must have
// begun it.
void newsPanel() {
    ImGui::SeparatorText("VEXMORIA");
    ImGui::TextWrapped("%s", "Choisissez l’île flottante ou le Vantrel dans l’atelier gameplay. Le changement de "
                             "décor conserve le combat et votre progression.");
    ImGui::Spacing();
    ImGui::TextWrapped("%s", "L’atelier permet de modifier les unités, compétences, vagues et règles du combat "
                             "pendant vos essais.");
    ImGui::SeparatorText("NOUVEAU LANCEUR");
    ImGui::TextWrapped("%s", "Le lanceur se met à jour automatiquement. Les téléchargements sont vérifiés et votre "
                             "sauvegarde reste indépendante des versions du jeu.");
}

// These shapes end up in the backdrop's texture, which is kept until the output's size changes.
// Draw here just what follows from the layout and the art; anything taken from the launcher's
// state would stay frozen on screen.
void backdropShapes(ImDrawList* draw, Layout const& l, Art const& art) {
    float const s = l.s;
    // Corner colours go clockwise from the top left: this shade is dark at the left edge and fades
    // to nothing towards the right, the next one darkens downwards.
    draw->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(l.panelWidth + 100 * s, l.height), rgba(4, 9, 17, 210),
                                  rgba(4, 9, 17, 0), rgba(4, 9, 17, 0), rgba(4, 9, 17, 230));
    draw->AddRectFilledMultiColor(ImVec2(0, l.height - 120 * s), ImVec2(l.width, l.height), rgba(0, 0, 0, 0),
                                  rgba(0, 0, 0, 0), rgba(4, 8, 15, 160), rgba(4, 8, 15, 160));
    char const* title = "KESTRANE";
    // The title shrinks to fit a narrow column. Its width at size 56 gives the ratio: if it
    // measures 400 there and the content is 300 wide, the limit is 56 * 300 / 400 = 42, which wins
    // over 56 at scale 1.
    float const titleSize = std::min(56 * s, 56 * l.contentWidth / textWidth(art.titleFont, 56, title));
    drawText(draw, art.titleFont, titleSize,
                  ImVec2((l.panelWidth - textWidth(art.titleFont, titleSize, title)) / 2, 139 * s), gold, title);
    char const* subtitle = "VEXMORIA";
    drawText(draw, art.bodyFont, 12 * s, ImVec2((l.panelWidth - textWidth(art.bodyFont, 12 * s, subtitle)) / 2, 205 * s),
                  cream, subtitle);
    draw->AddLine(ImVec2(l.margin, 238 * s), ImVec2(l.panelWidth - l.margin, 238 * s), rgba(198, 151, 75, 100), s);
}

} // namespace kes
