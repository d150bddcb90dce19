# scripts/screenshots over the program of this build: pictures, one closing
# line and no error of what the simulated lane stands in for; the folders it
# writes into and those it refuses. Not in the
# sanitizer build, whose screen programs keep Qt Quick's caches past their
# end (see qml.cmake).
if(NOT KVET_SANITIZE)
    add_test(NAME qml_screenshotsscript
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/screenshotsscript.py ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    set_tests_properties(qml_screenshotsscript PROPERTIES LABELS qml TIMEOUT 600)
endif()
