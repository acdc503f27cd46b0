# Dear ImGui from the unpacked source tarball, with the SDL3 platform and
# SDL_Renderer3 back ends and the std::string input helpers.
if(NOT EXISTS "${KES_IMGUI_DIR}/imgui.cpp")
  message(FATAL_ERROR "Dear ImGui sources not found in KES_IMGUI_DIR='${KES_IMGUI_DIR}' (run scripts/bootstrap)")
endif()
add_library(imgui STATIC
  ${KES_IMGUI_DIR}/imgui.cpp
  ${KES_IMGUI_DIR}/imgui_draw.cpp
  ${KES_IMGUI_DIR}/imgui_tables.cpp
  ${KES_IMGUI_DIR}/imgui_widgets.cpp
  ${KES_IMGUI_DIR}/backends/imgui_impl_sdl3.cpp
  ${KES_IMGUI_DIR}/backends/imgui_impl_sdlrenderer3.cpp
  ${KES_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${KES_IMGUI_DIR} ${KES_IMGUI_DIR}/backends ${KES_IMGUI_DIR}/misc/cpp)
target_compile_definitions(imgui PUBLIC IMGUI_USE_WCHAR32)
target_link_libraries(imgui PUBLIC SDL3::SDL3)
