# The Python interpreters to build for, as scripts/release_build.sh finds and asks them on the
# machine that runs the tests (the compiler runs in the release root, where they cannot):
# HX_PY_INFO is a list of "python|tag|include|suffix" entries, such as
# "/usr/bin/python3.12|py312|/usr/include/python3.12|.cpython-312-x86_64-linux-gnu.so".
set(HX_PY_INFO "" CACHE STRING "Interpreters as python|tag|include|suffix entries")
if(NOT HX_PY_INFO)
  message(FATAL_ERROR "HX_PY_INFO is not set: build with scripts/build.sh")
endif()

# For each interpreter: its path, a short tag (py37), its include directory and its suffix.
set(HX_PY_TAGS "")
foreach(entry ${HX_PY_INFO})
  string(REPLACE "|" ";" info "${entry}")
  list(LENGTH info count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "Bad interpreter entry: ${entry}")
  endif()
  list(GET info 0 python)
  list(GET info 1 tag)
  list(GET info 2 include)
  list(GET info 3 suffix)
  set(HX_PY_${tag}_EXECUTABLE ${python})
  set(HX_PY_${tag}_INCLUDE ${include})
  set(HX_PY_${tag}_SUFFIX ${suffix})
  list(APPEND HX_PY_TAGS ${tag})
  message(STATUS "Building for ${tag}: ${python} (${suffix})")
endforeach()
