# Headers and registrars generated from database definitions (.dbd).
#
# vexa_dbd_header(target DBD file.dbd [HEADER name.h] [INCLUDE dir ...])
#   Generates <stem>.h (or the HEADER name) from file.dbd (a record type's header when the file defines a
#   recordtype, a menu header otherwise) into the build tree and puts it on the target's
#   include path. The .dbd's own directory and base/db are always searched for includes.
#
# vexa_registrar(target NAME app DBD app.dbd [INCLUDE dir ...] [NO_LINK])
#   Expands app.dbd into <binary dir>/app.dbd and compiles the generated
#   app_registerRecordDeviceDriver.cpp into the target, which then links the static database
#   and the shell (the unit calls both). NO_LINK leaves linking to the caller. The expanded
#   file's path is left in the target property VEXA_EXPANDED_DBD. Directories in the target's
#   property VEXA_DBD_DIRS (filled later, for instance by vexa_vme_module) are searched too.

set(VEXA_DBD_BASE_DIR "${CMAKE_CURRENT_LIST_DIR}/../base/db")
get_filename_component(VEXA_DBD_BASE_DIR "${VEXA_DBD_BASE_DIR}" ABSOLUTE)

# Include search flags for the generators: the given dirs, then the file's dir, then base/db.
function(_vexa_dbd_include_flags out dbd)
  set(flags "")
  get_filename_component(dbd_dir "${dbd}" DIRECTORY)
  foreach(dir IN LISTS ARGN dbd_dir VEXA_DBD_BASE_DIR)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND flags "-I" "${dir}")
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# The generated files of each target go into one directory of their own.
function(_vexa_dbd_gen_dir out target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_dbd")
  file(MAKE_DIRECTORY "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(_vexa_dbd_attach target scope_dir gen_target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${scope_dir}")
  else()
    target_include_directories(${target} PUBLIC "${scope_dir}")
  endif()
  add_dependencies(${target} ${gen_target})
endfunction()

function(vexa_dbd_header target)
  cmake_parse_arguments(A "" "DBD;HEADER" "INCLUDE" ${ARGN})
  if(NOT A_DBD)
    message(FATAL_ERROR "vexa_dbd_header(${target}): DBD file missing")
  endif()
  get_filename_component(dbd "${A_DBD}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(stem "${dbd}" NAME_WE)
  _vexa_dbd_gen_dir(gen_dir ${target})
  _vexa_dbd_include_flags(inc "${dbd}" ${A_INCLUDE})

  file(STRINGS "${dbd}" rt_lines REGEX "^[ \t]*recordtype[ \t]*\\(")
  if(rt_lines)
    set(tool dbdToRecordtypeH)
  else()
    set(tool dbdToMenuH)
  endif()
  if(A_HEADER)
    set(out "${gen_dir}/${A_HEADER}")
  else()
    set(out "${gen_dir}/${stem}.h")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${tool} ${inc} -D "${out}.d" -o "${out}" "${dbd}"
    DEPENDS ${tool} "${dbd}"
    DEPFILE "${out}.d"
    COMMENT "Generating headers from ${stem}.dbd"
    VERBATIM)
  add_custom_target(${target}_${stem}_h DEPENDS "${out}")
  _vexa_dbd_attach(${target} "${gen_dir}" ${target}_${stem}_h)
endfunction()

function(vexa_registrar target)
  cmake_parse_arguments(A "NO_LINK" "NAME;DBD" "INCLUDE" ${ARGN})
  if(NOT A_NAME OR NOT A_DBD)
    message(FATAL_ERROR "vexa_registrar(${target}): NAME and DBD are required")
  endif()
  get_filename_component(dbd "${A_DBD}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  _vexa_dbd_gen_dir(gen_dir ${target})
  _vexa_dbd_include_flags(inc "${dbd}" ${A_INCLUDE})
  set(expanded "${gen_dir}/${A_NAME}.dbd")
  set(unit "${gen_dir}/${A_NAME}_registerRecordDeviceDriver.cpp")
  set(later "$<TARGET_PROPERTY:${target},VEXA_DBD_DIRS>")
  add_custom_command(
    OUTPUT "${expanded}"
    COMMAND dbdExpand ${inc} "$<$<BOOL:${later}>:-I;$<JOIN:${later},;-I;>>"
            -D "${expanded}.d" -o "${expanded}" "${dbd}"
    DEPENDS dbdExpand "${dbd}"
    DEPFILE "${expanded}.d"
    COMMENT "Expanding ${A_NAME}.dbd"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_command(
    OUTPUT "${unit}"
    COMMAND registerRecordDeviceDriver -o "${unit}" "${expanded}" "${A_NAME}" "${VEXA_TOP}"
    DEPENDS registerRecordDeviceDriver "${expanded}"
    COMMENT "Generating ${A_NAME}_registerRecordDeviceDriver.cpp"
    VERBATIM)
  target_sources(${target} PRIVATE "${unit}")
  if(NOT A_NO_LINK)
    target_link_libraries(${target} PRIVATE dbStatic vexaShell)
  endif()
  set_target_properties(${target} PROPERTIES VEXA_EXPANDED_DBD "${expanded}")
endfunction()
