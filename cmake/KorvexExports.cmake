# The exported routine names are read from the public header, so the header is
# the single list of what libkorvex.so exports.  Every declaration there has the
# form  KORVEX_API <type> <name>_(...);
function(korvex_exported_names header out_var)
  file(READ "${header}" _text)
  string(REGEX MATCHALL "KORVEX_API[ \t\r\n]+[a-z0-9_ \t]+[ \t*]([a-z0-9]+_)[ \t]*\\(" _decls "${_text}")
  set(_names "")
  foreach(_decl IN LISTS _decls)
    string(REGEX REPLACE ".*[ \t*]([a-z0-9]+_)[ \t]*\\($" "\\1" _name "${_decl}")
    list(APPEND _names "${_name}")
  endforeach()
  list(SORT _names)
  set(${out_var} "${_names}" PARENT_SCOPE)
endfunction()

# A linker version script that exports exactly those names and hides the rest,
# including weak template instantiations that the standard library would
# otherwise give default visibility.
function(korvex_write_version_script header script)
  korvex_exported_names("${header}" _names)
  set(_body "{\n  global:\n")
  foreach(_name IN LISTS _names)
    string(APPEND _body "    ${_name};\n")
  endforeach()
  string(APPEND _body "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${script}" CONTENT "${_body}" @ONLY)
endfunction()
