# Headers of the standard menus and of the common fields, generated from the .dbd files
# beside this fragment. Everything that uses dbCommon or a menu enum links dbdHeaders.
# The generators read the definitions with the static database's loader, so the headers
# exist only once that loader is part of the build.
add_library(dbdHeaders INTERFACE)
target_include_directories(dbdHeaders INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dbdHeaders INTERFACE vexaCom)
if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/static.cmake)
  return()
endif()
foreach(menu
    menuAlarmSevr menuAlarmStat menuConvert menuFtype menuIvoa menuOmsl menuPini menuPost
    menuPriority menuScan menuYesNo menuGlobal)
  vexa_dbd_header(dbdHeaders DBD ${CMAKE_CURRENT_SOURCE_DIR}/${menu}.dbd)
endforeach()
vexa_dbd_header(dbdHeaders DBD ${CMAKE_CURRENT_SOURCE_DIR}/dbCommonRecord.dbd HEADER dbCommon.h)
