# The VME IOC's application object `vexa` (vexa.so): the modules of the VME build linked as
# one shared object, with its own main and the registrar generated from vexa.dbd. The boot
# program (target/rtems, vexaBoot) loads it; its undefined symbols (the RTEMS classic API and
# the board support) resolve against the boot program, as on the target against the image.
#
# A module of the VME build joins the object from its own CMakeLists.txt:
#   vexa_vme_module(LIBS <its libraries> DBD_DIRS <where its .dbd files are>)
# and adds its include "<name>.dbd" line to vexa.dbd at its marker. Its libraries are linked
# whole (every function and global stays callable by name from the boot shell).
add_library(vexa SHARED ${CMAKE_CURRENT_LIST_DIR}/vexaMain.cpp ${CMAKE_CURRENT_LIST_DIR}/systemCommand.cpp)
set_target_properties(vexa PROPERTIES PREFIX "" VEXA_DBD_DIRS "")
target_compile_definitions(vexa PRIVATE VEXA_TARGET_RTEMS)
target_compile_options(vexa PRIVATE -Wno-cast-function-type)
target_link_libraries(vexa PRIVATE rtemsApi)
# The core's interrupt lock of the target: the object's own, as on the target.
target_link_libraries(vexa PRIVATE $<TARGET_OBJECTS:rtemsEpicsOsd>)
add_dependencies(vexa rtemsEpicsOsd)
target_link_libraries(vexa PRIVATE caServer vexaRec dbRuntime dbStatic vexaShell vexaCom)

# What the soft IOC carries (subsystems 1 to 3), but the IOC statistics: the object builds
# them over the target's layer (rtemsUtilsSup).
set(_vexa_vme_soft ${VEXA_SOFT_MODULES})
list(REMOVE_ITEM _vexa_vme_soft devIocStats)
vexa_vme_module(LIBS ${_vexa_vme_soft})
# vexaApp's own units of the VME build (qebUsr.cmake).
vexa_vme_module(LIBS vexaQebUsrConv vexaQebUsr)
vexa_registrar(vexa NAME vexa DBD ${CMAKE_CURRENT_LIST_DIR}/vexa.dbd INCLUDE ${VEXA_SOFT_DBD_DIRS})

# Start-up scripts load the definition from one fixed place in the build tree.
get_target_property(_vexa_dbd vexa VEXA_EXPANDED_DBD)
add_custom_command(TARGET vexa POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_vexa_dbd} ${CMAKE_BINARY_DIR}/dbd/vexa.dbd
  VERBATIM)
# The boot program comes with the object.
add_dependencies(vexa vexaBoot)
