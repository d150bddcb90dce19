# Helpers shared by the folder CMakeLists files.

# kvet_folder_library(<folder> LIBS <libs...>)
# Builds kvet_<folder> from every .cpp/.h in the folder except main.cpp, so
# classes can be added without touching the build files.
function(kvet_folder_library folder)
    cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    foreach(ex IN LISTS ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "/${ex}$")
    endforeach()
    list(FILTER sources INCLUDE REGEX "\\.(cpp|h)$")
    set(cpps ${sources})
    list(FILTER cpps INCLUDE REGEX "\\.cpp$")
    if(cpps)
        add_library(kvet_${folder} STATIC ${sources})
        target_link_libraries(kvet_${folder} PUBLIC ${ARG_LIBS})
        # A class that joins the folder must reach moc; the code generator
        # does not notice new headers by itself, so a changed file list
        # makes it run again.
        string(REPLACE ";" "\n" listing "${sources}")
        set(stamp ${CMAKE_CURRENT_BINARY_DIR}/kvet_${folder}_sources.txt)
        set(previous "")
        if(EXISTS ${stamp})
            file(READ ${stamp} previous)
        endif()
        if(NOT previous STREQUAL "${listing}\n")
            file(WRITE ${stamp} "${listing}\n")
            file(REMOVE_RECURSE ${CMAKE_CURRENT_BINARY_DIR}/kvet_${folder}_autogen)
        endif()
    else()
        # A folder with headers only (or none yet) still gives its target.
        add_library(kvet_${folder} INTERFACE)
        target_link_libraries(kvet_${folder} INTERFACE ${ARG_LIBS})
    endif()
endfunction()

# kvet_folder_tests(<label> LIBS <libs...>)
# Turns every tst_<name>.cpp of the current folder into the ctest test
# <label>_<name>, labelled <label>, run headless with a bounded time (the
# program and each of its functions).
function(kvet_folder_tests label)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(src IN LISTS tests)
        get_filename_component(base ${src} NAME_WE)
        string(REGEX REPLACE "^tst_" "" name ${base})
        set(target tst_${label}_${name})
        add_executable(${target} ${src})
        target_link_libraries(${target} PRIVATE ${ARG_LIBS} Qt5::Test)
        kvet_sanitizer_leak_policy(${target})
        add_test(NAME ${label}_${name} COMMAND ${target})
        # QtTest cuts one function at 300 s whatever the program's own bound;
        # a function of many whole lanes may need more on a loaded machine, so
        # it gets the program's bound.
        set_tests_properties(${label}_${name} PROPERTIES
            LABELS ${label}
            TIMEOUT ${ARG_TIMEOUT}
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=${ARG_TIMEOUT}000;KVET_SOURCE_DIR=${PROJECT_SOURCE_DIR};KVET_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endforeach()
    # Extra targets a folder needs (fuzzers, helper programs) live in *.cmake
    # files beside the tests, one per owner.
    file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    foreach(extra IN LISTS extras)
        include(${extra})
    endforeach()
endfunction()

# kvet_sanitizer_leak_policy(<target>)
# In a sanitizer build, the test program never unloads a library and keeps
# short allocation stacks, so the leak check at exit reports our leaks, not
# Qt's, the same on every machine (see tests/sanitizer/leakpolicy.cpp).
# Nothing changes in other builds.
function(kvet_sanitizer_leak_policy target)
    if(KVET_SANITIZE)
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/sanitizer/leakpolicy.cpp)
        # Libraries loaded at run time must find this definition first.
        target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=dlclose")
    endif()
endfunction()
