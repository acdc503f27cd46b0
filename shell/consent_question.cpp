// The statistics question of the main screen: asked once, before anything is
// recorded or sent, until the player answers here or in the settings.
#include "diagnostics.h"
#include "screen.h"
#include "widgets.h"
#include "window.h"

#include <imgui.h>

#include <cfloat>

namespace kes {

ConsentAnswer consentQuestion(Frame const& f) {
    Layout const& l = f.layout;
    float const s = l.s;
    float const width = 430 * s;
    ConsentAnswer answer = ConsentAnswer::none;

    // Bottom right, above the server indicator, clear of the left column.
    ImGui::SetNextWindowPos(ImVec2(l.width - 30 * s, l.height - 60 * s), ImGuiCond_Always, ImVec2(1, 1));
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.02f, 0.04f, 0.07f, 0.88f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.93f, 0.78f, 0.48f, 0.55f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::Begin("##consent", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar);
    ImGui::SetWindowFontScale(s);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(gold));
    ImGui::TextUnformatted("STATISTIQUES MATÉRIELLES");
    ImGui::PopStyleColor();
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted("Partager le matériel de cet ordinateur et les performances du jeu, sans aucune donnée "
                           "personnelle, pour aider à rendre Kestrane fluide sur chaque machine ?");
    ImGui::PopTextWrapPos();
    ImGui::PushStyleColor(ImGuiCol_TextLink, ImVec4(0.93f, 0.78f, 0.48f, 1.00f));
    if (ImGui::TextLink("Voir les statistiques des machines")) answer = ConsentAnswer::page;
    ImGui::PopStyleColor();
    recordItem(f.items, "consent-page");
    ImGui::Spacing();
    // Two buttons alike: neither answer is the one the window leans to.
    ImVec2 const button(100 * s, 0);
    if (ImGui::Button("Oui", button)) answer = ConsentAnswer::yes;
    recordItem(f.items, "consent-yes");
    ImGui::SameLine();
    if (ImGui::Button("Non", button)) answer = ConsentAnswer::no;
    recordItem(f.items, "consent-no");
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    return answer;
}

} // namespace kes
