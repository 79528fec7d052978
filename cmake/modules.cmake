# How a deliverable is built. Its subsystem code (src/<name>/*.cc, and src/<name>/<area>/*.cc
# for a part with a folder of its own) is plain C++ without Python, compiled once as a static
# library and linked into every module that calls it. Its bindings
# (src/<name>/module.cpp, with the header-only host adapters of src/base/host_*.h) are compiled
# once per interpreter into the extension module itself.

set(HX_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/exports.map)

function(hx_cxx_target target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${PCRE2_INCLUDE} ${LIBYAML_INCLUDE})
  target_compile_definitions(${target} PUBLIC PCRE2_CODE_UNIT_WIDTH=8 PCRE2_STATIC)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
    -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json)
endfunction()

function(hx_base_library)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/base/*.cc)
  add_library(hx_base STATIC ${sources})
  hx_cxx_target(hx_base)
  target_link_libraries(hx_base PUBLIC ${PCRE2_STATIC} ${LIBYAML_STATIC})
endfunction()

# hx_module(name [DEPS other...])
function(hx_module name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cc ${CMAKE_SOURCE_DIR}/src/${name}/*/*.cc)
  add_library(${name}_code STATIC ${sources})
  hx_cxx_target(${name}_code)
  target_link_libraries(${name}_code PUBLIC hx_base)
  foreach(dep ${arg_DEPS})
    target_link_libraries(${name}_code PUBLIC ${dep}_code)
  endforeach()

  foreach(tag ${HX_PY_TAGS})
    set(target ${name}_${tag})
    add_library(${target} MODULE ${CMAKE_SOURCE_DIR}/src/${name}/module.cpp)
    hx_cxx_target(${target})
    target_include_directories(${target} PRIVATE ${HX_PY_${tag}_INCLUDE} ${PYBIND11_INCLUDE})
    # Each module keeps pybind11's registry to itself: with libstdc++ linked in statically,
    # no C++ object may cross from one module to another.
    target_compile_definitions(${target} PRIVATE PYBIND11_COMPILER_TYPE="_gcc_harbex_${name}")
    target_link_libraries(${target} PRIVATE ${name}_code)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
      -Wl,--version-script=${HX_VERSION_SCRIPT} -Wl,--as-needed)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
      SUFFIX ${HX_PY_${tag}_SUFFIX} LIBRARY_OUTPUT_DIRECTORY ${HX_PLUGIN_DIR}
      LINK_DEPENDS ${HX_VERSION_SCRIPT})
  endforeach()
endfunction()
