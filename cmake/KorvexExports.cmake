# The exported routine names are read from the public header, so the header is
# the single list of what libkorvex.so exports: the reading of
# KorvexRoutines.cmake, which knows every declaration's shape.  With API fit,
# the engine's C API is read instead, whose declarations are
#   KORVEX_FIT_API <type> korvex_<name>(...);
include(${CMAKE_CURRENT_LIST_DIR}/KorvexRoutines.cmake)

function(korvex_exported_names header out_var)
  cmake_parse_arguments(_arg "" "API" "" ${ARGN})
  if(_arg_API STREQUAL "fit")
    file(READ "${header}" _text)
    string(REGEX MATCHALL "KORVEX_FIT_API[ \t\r\n]+[a-z0-9_ \t]+[ \t*](korvex_[a-z0-9_]+)[ \t]*\\("
           _decls "${_text}")
    set(_names "")
    foreach(_decl IN LISTS _decls)
      string(REGEX REPLACE ".*[ \t*](korvex_[a-z0-9_]+)[ \t]*\\($" "\\1" _name "${_decl}")
      list(APPEND _names "${_name}")
    endforeach()
  else()
    korvex_read_routines("${header}" _names _json _calls)
  endif()
  list(SORT _names)
  set(${out_var} "${_names}" PARENT_SCOPE)
endfunction()

# A linker version script that exports exactly those names and hides the rest,
# including weak template instantiations that the standard library would
# otherwise give default visibility.
# With API fit, of the engine's C API.
function(korvex_write_version_script header script)
  korvex_exported_names("${header}" _names ${ARGN})
  set(_body "{\n  global:\n")
  foreach(_name IN LISTS _names)
    string(APPEND _body "    ${_name};\n")
  endforeach()
  string(APPEND _body "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${script}" CONTENT "${_body}" @ONLY)
endfunction()

