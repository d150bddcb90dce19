# The board with scripted display commands, shared by the screen tests.
add_library(kvet_qmltestboard STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testboard.cpp ${CMAKE_CURRENT_SOURCE_DIR}/testboard.h)
target_link_libraries(kvet_qmltestboard PUBLIC kvet_lane)
if(TARGET tst_qml_screens)
    target_link_libraries(tst_qml_screens PRIVATE kvet_qmltestboard)
endif()

# Qt Quick Test of the controls: every tst_*.qml in quick/.
add_executable(tst_qml_quick ${CMAKE_CURRENT_SOURCE_DIR}/quicktest.cpp)
target_link_libraries(tst_qml_quick PRIVATE kvet_gui kvet_qml kvet_qmltestboard kvet_testsupport
    Qt5::QuickTest Qt5::Quick)
add_test(NAME qml_quick COMMAND tst_qml_quick -input ${CMAKE_CURRENT_SOURCE_DIR}/quick)
set_tests_properties(qml_quick PROPERTIES
    LABELS qml
    TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KVET_SOURCE_DIR=${PROJECT_SOURCE_DIR};KVET_BINARY_DIR=${PROJECT_BINARY_DIR}")

# Pictures of every screen and settings page (scripts/screenshots).
add_executable(kvet-screenshots ${CMAKE_CURRENT_SOURCE_DIR}/screenshots.cpp)
target_link_libraries(kvet-screenshots PRIVATE kvet_gui kvet_qml kvet_terminal kvet_sim kvet_qmltestboard
    kvet_testsupport Qt5::Quick Qt5::Test)
kvet_sanitizer_leak_policy(tst_qml_quick)

# Qt Quick keeps rendered images and raster engines beyond the window's end
# (the software renderer's caches): the screen tests run with the address and
# undefined-behaviour checks but without the leak check.
if(KVET_SANITIZE)
    foreach(test qml_screens qml_quick)
        set_tests_properties(${test} PROPERTIES ENVIRONMENT
            "QT_QPA_PLATFORM=offscreen;KVET_SOURCE_DIR=${PROJECT_SOURCE_DIR};KVET_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0")
    endforeach()
endif()
