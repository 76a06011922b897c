include(GoogleTest)

# The headers nearly every file of a subsystem parses; compiled once per library.
set(TESSARY_PRECOMPILED
  <QObject> <QString> <QByteArray> <QStringList> <QPointer> <QTimer>
  <QCoroTask> <nlohmann/json.hpp> <functional> <memory> <optional> <string> <vector>)

# tessary_subsystem(name [DEPENDS lib...])
# One static library per subsystem folder, built from every source file in it
# (subfolders included), so adding a class needs no edit here.
function(tessary_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  if(NOT sources)
    return()
  endif()
  qt_add_library(tessary_${name} STATIC ${sources})
  target_include_directories(tessary_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(tessary_${name} PUBLIC ${ARG_DEPENDS})
  target_precompile_headers(tessary_${name} PRIVATE ${TESSARY_PRECOMPILED})
endfunction()

# The subsystem libraries that call one another both ways: a program or test that links
# one of them links them as one group, so that the linker rescans them until all resolve.
set(TESSARY_LINK_CYCLE
  "$<LINK_GROUP:RESCAN,tessary_agent,tessary_relay,tessary_security,tessary_usage,tessary_voice,tessary_tools>")

# Test files spend their time waiting on programs, sockets and timers, not on their own
# code: optimising them buys no speed and cost more than a third of their compile time.
set(TESSARY_TEST_OPTIMISATION -O0)

# tessary_tests(folder LIBS lib... [LINK_CYCLE] [ENVIRONMENT VAR=VALUE...])
# One test executable per "*test.cpp" in the folder, each case a CTest test. LINK_CYCLE
# links the subsystem libraries as one group: a test that reaches only a corner of one of
# them pulls members of the others that call back into it after it was scanned.
function(tessary_tests folder)
  cmake_parse_arguments(ARG "LINK_CYCLE" "" "LIBS;ENVIRONMENT" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*test.cpp")
  foreach(lib ${ARG_LIBS})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  foreach(source ${tests})
    get_filename_component(base ${source} NAME_WE)
    set(target "${folder}_${base}")
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE tessary_testsupport ${ARG_LIBS})
    if(ARG_LINK_CYCLE)
      target_link_libraries(${target} PRIVATE "${TESSARY_LINK_CYCLE}")
    endif()
    # Test files declare no QObject classes; skipping moc spares a compile per test.
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
    target_compile_options(${target} PRIVATE ${TESSARY_TEST_OPTIMISATION})
    target_precompile_headers(${target} REUSE_FROM tessary_testpch)
    # A test that links the screen support (TESSARY_ON_SCREEN, see tests/support/screens)
    # runs a whole desktop of its own: a display server, two buses, the accessibility
    # driver and the program. It counts as two of ctest's parallel slots, so that a small
    # machine runs few of them at once, and has the time a loaded machine needs.
    set(on_screen "$<BOOL:$<TARGET_PROPERTY:${target},TESSARY_ON_SCREEN>>")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT "$<IF:${on_screen},600,180>"
                 PROCESSORS "$<IF:${on_screen},2,1>"
                 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENVIRONMENT}")
  endforeach()
endfunction()
