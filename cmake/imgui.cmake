# Dear ImGui from the unpacked source tarball, with the SDL3 platform and
# SDL_Renderer3 back ends and the std::string input helpers. The demo window
# (imgui_demo.cpp) is left out: nothing shows it.
if(NOT EXISTS "${KES_IMGUI_DIR}/imgui.cpp")
  message(FATAL_ERROR "Dear ImGui sources not found in KES_IMGUI_DIR='${KES_IMGUI_DIR}' (run scripts/bootstrap)")
endif()

# kes_imgui_sources(TARGET): compiles Dear ImGui into TARGET alone, so that no
# other target can pick up a second copy or its include path. Its headers are
# SYSTEM and its sources build as they come, without our warnings.
function(kes_imgui_sources target)
  set(sources
    ${KES_IMGUI_DIR}/imgui.cpp
    ${KES_IMGUI_DIR}/imgui_draw.cpp
    ${KES_IMGUI_DIR}/imgui_tables.cpp
    ${KES_IMGUI_DIR}/imgui_widgets.cpp
    ${KES_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
    ${KES_IMGUI_DIR}/backends/imgui_impl_sdlrenderer3.cpp
    ${KES_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp)
  target_sources(${target} PRIVATE ${sources})
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} SYSTEM PRIVATE ${KES_IMGUI_DIR} ${KES_IMGUI_DIR}/backends ${KES_IMGUI_DIR}/misc/cpp)
  # Every file that includes imgui.h must agree on the size of ImWchar.
  target_compile_definitions(${target} PRIVATE IMGUI_USE_WCHAR32)
endfunction()
