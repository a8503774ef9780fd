# The static database: .dbd/.db/substitution loading, the static interface and its shell
# commands.
vexa_library(dbStatic
  SOURCES dbStaticLib.cpp dbLexRoutines.cpp dbLoadTemplate.cpp dbStaticIocRegister.cpp
  DEPS vexaCom vexaShell)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/dbStaticTest.cpp)
  vexa_test(dbStaticTest
    SOURCES test/dbStaticTest.cpp test/dbStaticTestSupport.cpp
    LIBS dbStatic)
endif()
