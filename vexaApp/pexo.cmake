# pciPexo: the corrector board's shell commands for a real-time Linux IOC. Not part of
# vexaSoft: its own object, loaded into an IOC that carries devBusMapped, drvUioPciGen and
# drvPciPexo (the tests in support/drvPciPexo do so).
add_library(pciPexo OBJECT ${CMAKE_CURRENT_LIST_DIR}/pciPexo.cpp)
target_include_directories(pciPexo PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pciPexo PUBLIC drvPciPexo drvUioPciGen devBusMapped)
# Registrars are stored as untyped entry points.
target_compile_options(pciPexo PRIVATE -Wno-cast-function-type)
