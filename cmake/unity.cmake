# Unity builds for the libraries and programs of several files: each batch of
# up to eight files is compiled as one, so the JSON library's and the standard
# library's templates are instantiated once per batch instead of once per
# file (about 60 % less compiling for kes_updates). Files that define a helper
# of the same name as another file's, and third-party sources, stay alone.
option(KES_UNITY_BUILD "Compile the libraries' files in batches" ON)

function(kes_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A batch includes its files, so GCC takes their anonymous-namespace types
  # for a header's and warns wherever a class holds one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(directory ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${directory})
    if(name IN_LIST arg_ALONE OR source MATCHES "imgui|stb\\.cpp$")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

if(KES_UNITY_BUILD)
  kes_unity(kes_updates)
  kes_unity(kes_statistics)
  kes_unity(kes_shell ALONE backdrop.cpp)
  kes_unity(kes_statistics_store)
  kes_unity(kestrane_service ALONE statistics_routes.cpp)
  if(TARGET kes_test_support)
    kes_unity(kes_test_support)
  endif()
endif()
