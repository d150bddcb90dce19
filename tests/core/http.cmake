# Fuzz target for the pushed-request parser; built only in the fuzz build
# (KVET_FUZZ with clang). The parser source is compiled in so that it gets
# the coverage instrumentation. The normal suite covers the corpus through
# tst_core_httprequestparser.
if(KVET_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(fuzz_httprequest
        ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_httprequest.cpp
        ${PROJECT_SOURCE_DIR}/core/httprequestparser.cpp)
    target_include_directories(fuzz_httprequest PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(fuzz_httprequest PRIVATE -fsanitize=fuzzer,address)
    target_link_options(fuzz_httprequest PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(fuzz_httprequest PRIVATE Qt5::Core)
    set_target_properties(fuzz_httprequest PROPERTIES AUTOMOC OFF)
    # A short run from the corpus; new finds go to a scratch directory.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz_httprequest_scratch)
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME core_fuzz_httprequest
        COMMAND fuzz_httprequest -max_total_time=10 -seed=1 ${scratch}
                ${CMAKE_CURRENT_SOURCE_DIR}/corpus/httprequest)
    set_tests_properties(core_fuzz_httprequest PROPERTIES LABELS "core;fuzz" TIMEOUT 120)
endif()

# The corpus test of the normal suite reads the same sample requests.
target_compile_definitions(tst_core_httprequestparser PRIVATE
    KVET_HTTP_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus/httprequest")
