# The real terminal program against a minimal Qt Quick page (a reference
# program built here), each started under a private X server with a
# preloaded first-frame hook (a small shared library built here). Both
# helpers go to bench/startup/, away from the bench_* programs.
target_link_libraries(${name} PRIVATE kvet_sim kvet_core kvet_testsupport)

add_executable(startup-page ${CMAKE_CURRENT_SOURCE_DIR}/startup/minimalpage.cpp)
target_link_libraries(startup-page PRIVATE Qt5::Gui Qt5::Qml Qt5::Quick)

add_library(startup-frame-hook SHARED ${CMAKE_CURRENT_SOURCE_DIR}/startup/firstframehook.cpp)
target_link_libraries(startup-frame-hook PRIVATE Qt5::Quick)

set_target_properties(startup-page startup-frame-hook PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/startup
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/startup)

add_dependencies(${name} startup-page startup-frame-hook)
target_compile_definitions(${name} PRIVATE
    BENCH_STARTUP_PAGE="$<TARGET_FILE:startup-page>"
    BENCH_STARTUP_HOOK="$<TARGET_FILE:startup-frame-hook>"
    BENCH_STARTUP_SOURCE="${PROJECT_SOURCE_DIR}")
if(TARGET kvet-terminal-ui)
    add_dependencies(${name} kvet-terminal-ui)
    target_compile_definitions(${name} PRIVATE BENCH_STARTUP_TERMINAL="$<TARGET_FILE:kvet-terminal-ui>")
endif()
