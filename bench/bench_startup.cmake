# The real terminal program against a minimal Qt Quick page (a reference
# program built here), each started under a private X server with a
# preloaded first-frame hook (a small shared library built here).
target_link_libraries(${name} PRIVATE kvet_sim kvet_core kvet_testsupport)

add_executable(bench_startup_page ${CMAKE_CURRENT_SOURCE_DIR}/startup/minimalpage.cpp)
target_link_libraries(bench_startup_page PRIVATE Qt5::Gui Qt5::Qml Qt5::Quick)

add_library(bench_startup_hook SHARED ${CMAKE_CURRENT_SOURCE_DIR}/startup/firstframehook.cpp)
target_link_libraries(bench_startup_hook PRIVATE Qt5::Quick)

add_dependencies(${name} bench_startup_page bench_startup_hook)
target_compile_definitions(${name} PRIVATE
    BENCH_STARTUP_PAGE="$<TARGET_FILE:bench_startup_page>"
    BENCH_STARTUP_HOOK="$<TARGET_FILE:bench_startup_hook>"
    BENCH_STARTUP_SOURCE="${PROJECT_SOURCE_DIR}")
if(TARGET kvet-terminal-ui)
    add_dependencies(${name} kvet-terminal-ui)
    target_compile_definitions(${name} PRIVATE BENCH_STARTUP_TERMINAL="$<TARGET_FILE:kvet-terminal-ui>")
endif()
