# Finds the CPython interpreters to build for and records, for each, its tag
# (cp311, cp313), include directory and extension-module suffix.
#
# QM_PYTHONS may list interpreters explicitly; by default Debian's python3
# (the full target) comes first, then every CPython 3.13 with headers found
# on the machine. The first interpreter of each version wins.

set(QM_PYTHONS "" CACHE STRING "Interpreters to build extension modules for (empty: discover)")

function(qm_discover_pythons out_var)
  if(QM_PYTHONS)
    set(candidates ${QM_PYTHONS})
  else()
    set(candidates /usr/bin/python3)
    file(GLOB pyenv313 "$ENV{HOME}/.pyenv/versions/3.13*/bin/python3.13")
    list(APPEND candidates ${pyenv313} /usr/bin/python3.13 /usr/local/bin/python3.13)
  endif()
  set(found_tags "")
  set(result "")
  foreach(py IN LISTS candidates)
    if(NOT EXISTS "${py}")
      continue()
    endif()
    execute_process(COMMAND "${py}" "${CMAKE_CURRENT_LIST_DIR}/cmake/probe_python.py"
                    OUTPUT_VARIABLE probe RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      continue()
    endif()
    list(GET probe 0 tag)
    list(GET probe 1 include_dir)
    list(GET probe 2 suffix)
    if(tag IN_LIST found_tags OR NOT EXISTS "${include_dir}/Python.h")
      continue()
    endif()
    list(APPEND found_tags ${tag})
    set(QM_PY_${tag}_EXECUTABLE "${py}" PARENT_SCOPE)
    set(QM_PY_${tag}_INCLUDE "${include_dir}" PARENT_SCOPE)
    set(QM_PY_${tag}_SUFFIX "${suffix}" PARENT_SCOPE)
    message(STATUS "quillmere2: building for ${tag} (${py})")
  endforeach()
  if(NOT found_tags)
    message(FATAL_ERROR "No CPython interpreter with headers was found")
  endif()
  set(${out_var} ${found_tags} PARENT_SCOPE)
endfunction()
