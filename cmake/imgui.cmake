# Dear ImGui from the unpacked source tarball, with the SDL3 platform and
# SDL_Renderer3 back ends and the std::string input helpers. The demo window
# (imgui_demo.cpp) is left out: nothing shows it. Its own files are compiled
# once per machine by scripts/bootstrap, without our sanitizers (third-party
# code, drawn from the main thread alone); the back ends, which depend on
# SDL3's headers, are compiled in each tree.
set(KES_IMGUI_LIBRARY "${KES_IMGUI_DIR}/lib/libimgui.a")
if(NOT EXISTS "${KES_IMGUI_DIR}/imgui.cpp" OR NOT EXISTS "${KES_IMGUI_LIBRARY}")
  message(FATAL_ERROR "Dear ImGui not found in KES_IMGUI_DIR='${KES_IMGUI_DIR}' (run scripts/bootstrap)")
endif()

# kes_imgui_sources(TARGET): builds Dear ImGui into TARGET alone, so that no
# other target can pick up a second copy or its include path. Its headers are
# SYSTEM and its sources build as they come, without our warnings.
function(kes_imgui_sources target)
  set(sources
    ${KES_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
    ${KES_IMGUI_DIR}/backends/imgui_impl_sdlrenderer3.cpp)
  target_sources(${target} PRIVATE ${sources})
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} SYSTEM PRIVATE ${KES_IMGUI_DIR} ${KES_IMGUI_DIR}/backends ${KES_IMGUI_DIR}/misc/cpp)
  # Every file that includes imgui.h must agree on the size of ImWchar
  # (scripts/bootstrap compiles the library with the same definition).
  target_compile_definitions(${target} PRIVATE IMGUI_USE_WCHAR32)
  target_link_libraries(${target} PRIVATE ${KES_IMGUI_LIBRARY})
endfunction()
