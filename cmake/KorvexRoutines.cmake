# The one description of the 34 routines, read from the public header: every
# declaration there has the form
#     KORVEX_API <void|double> <name>_(<type> *<NAME>, ...);
# with <type> one of int32_t, double or void (a position never read), each
# possibly const.  A
# declaration of any other shape stops the configuration, so a new kind of
# argument cannot slip past the files made from it:
#   <dir>/korvex_routines.json       name, value returned, and every argument's
#                                    name, type (int32, double or void) and whether
#                                    it is read only (const) or may be written,
#                                    in the header's order; the Python and R
#                                    packages are checked against it
#   <dir>/korvex_routine_calls.hpp   KORVEX_CALL_<name>(fn, v): the call of the
#                                    routine on an Invocation's buffers, for
#                                    the tests' routine table
# Both are rewritten only when their text changes; the header is a configure
# dependency, so editing it regenerates them.  korvex_read_routines gives the
# same reading to CMake code (the exported names of KorvexExports.cmake).
include_guard(GLOBAL)

# Sets names_var to the routines' names in the header's order, json_var and
# calls_var to the texts of the two files.
function(korvex_read_routines header names_var json_var calls_var)
  file(READ "${header}" _text)
  # Comments may show declarations as examples; only code counts.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" _text "${_text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " _text "${_text}")
  # (Up to the closing parenthesis: a semicolon would split CMake's list.)
  string(REGEX MATCHALL "KORVEX_API [a-z0-9_]+ [*]?[a-z0-9_]+ ?\\([^;)]*\\)" _decls "${_text}")
  set(_json "{\"routines\": [")
  string(CONCAT _calls "// Made by cmake/KorvexRoutines.cmake from include/korvex.h: do not edit.\n"
             "// KORVEX_CALL_<name>(fn, v) calls the routine through fn with argument k\n"
             "// taken from v.i(k) (an Integer) or v.r(k) (a Real), and keeps a returned\n"
             "// Real in v.value.\n#pragma once\n")
  set(_names "")
  set(_sep "")
  foreach(_decl IN LISTS _decls)
    if(NOT _decl MATCHES "^KORVEX_API (void|double) ([a-z0-9]+_) ?\\(([^)]*)\\)$")
      message(FATAL_ERROR "${header}: a declaration of an unknown shape:\n  ${_decl}")
    endif()
    set(_returns "${CMAKE_MATCH_1}")
    set(_name "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" _params "${CMAKE_MATCH_3}")
    set(_args "")
    set(_call "")
    set(_k 0)
    foreach(_param IN LISTS _params)
      string(STRIP "${_param}" _param)
      if(NOT _param MATCHES "^(const )?(int32_t|double|void) \\*([A-Z][A-Z0-9_]*)$")
        message(FATAL_ERROR "${header}: ${_name} has an argument of an unknown shape: ${_param}")
      endif()
      if(CMAKE_MATCH_1)
        set(_const true)
      else()
        set(_const false)
      endif()
      if(CMAKE_MATCH_2 STREQUAL "int32_t")
        set(_type int32)
        set(_get "(v).i(${_k})")
      elseif(CMAKE_MATCH_2 STREQUAL "double")
        set(_type double)
        set(_get "(v).r(${_k})")
      else()
        # A position the routine never reads: any address will do.
        set(_type void)
        set(_get "(v).r(${_k})")
      endif()
      if(_k GREATER 0)
        string(APPEND _args ", ")
        string(APPEND _call ", ")
      endif()
      string(APPEND _args "{\"name\": \"${CMAKE_MATCH_3}\", \"type\": \"${_type}\", \"const\": ${_const}}")
      string(APPEND _call "${_get}")
      math(EXPR _k "${_k} + 1")
    endforeach()
    string(APPEND _json "${_sep}\n  {\"name\": \"${_name}\", \"returns\": \"${_returns}\", \"arguments\": [${_args}]}")
    set(_sep ",")
    if(_returns STREQUAL "double")
      string(APPEND _calls "#define KORVEX_CALL_${_name}(fn, v) (v).value = (fn)(${_call})\n")
    else()
      string(APPEND _calls "#define KORVEX_CALL_${_name}(fn, v) (fn)(${_call})\n")
    endif()
    list(APPEND _names "${_name}")
  endforeach()
  if(NOT _names)
    message(FATAL_ERROR "${header}: no routine declarations found")
  endif()
  string(APPEND _json "\n]}\n")
  set(${names_var} "${_names}" PARENT_SCOPE)
  set(${json_var} "${_json}" PARENT_SCOPE)
  set(${calls_var} "${_calls}" PARENT_SCOPE)
endfunction()

function(korvex_describe_routines header dir)
  korvex_read_routines("${header}" _names _json _calls)
  file(CONFIGURE OUTPUT "${dir}/korvex_routines.json" CONTENT "${_json}" @ONLY)
  file(CONFIGURE OUTPUT "${dir}/korvex_routine_calls.hpp" CONTENT "${_calls}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endfunction()
