# Helpers shared by the source, test and benchmark folders.

set(QV_WARNINGS -Wall -Wextra -Werror)
# g++ 12 reports false "maybe uninitialized" warnings inside std::optional and std::variant
# of Qt types at -O1 and above; the option is g++'s own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QV_WARNINGS -Wno-maybe-uninitialized)
endif()

# Extra compile options for test programs only (the sanitizer preset compiles them without
# optimisation: the code under test keeps its level, and the test files, most of the build's
# time, compile several times faster).
set(QV_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options added to the test programs only")

# Qt's and QCoro's headers are most of each file's compile time: every library parses them
# once into a precompiled header, and the test programs share one per group of libraries.
set(QV_PRECOMPILED_HEADER ${CMAKE_CURRENT_LIST_DIR}/precompiled.h)
set(QV_PCH_STUB ${CMAKE_CURRENT_LIST_DIR}/precompiled_stub.cpp)

# qv_layer(<folder> DEPS <targets...>): one static library per source folder, named
# qv_<folder>, built from every .cpp and .h in that folder.
#   SUBFOLDERS <names...>: folders under <folder> whose files belong to the same library
#   (a layer split by concern whose parts call one another).
function(qv_layer folder)
    cmake_parse_arguments(A "" "" "DEPS;SUBFOLDERS" ${ARGN})
    set(_folders ${folder})
    foreach(_sub IN LISTS A_SUBFOLDERS)
        list(APPEND _folders ${folder}/${_sub})
    endforeach()
    set(_sources)
    set(_headers)
    foreach(_dir IN LISTS _folders)
        file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp)
        list(APPEND _sources ${_found})
        file(GLOB _found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.h)
        list(APPEND _headers ${_found})
    endforeach()
    if(NOT _sources)
        # A layer whose first code has not arrived yet.
        add_library(qv_${folder} INTERFACE)
        target_include_directories(qv_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(qv_${folder} INTERFACE ${A_DEPS})
        return()
    endif()
    add_library(qv_${folder} STATIC ${_sources} ${_headers})
    target_include_directories(qv_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qv_${folder} PUBLIC ${A_DEPS})
    target_compile_options(qv_${folder} PRIVATE ${QV_WARNINGS})
    target_precompile_headers(qv_${folder} PRIVATE ${QV_PRECOMPILED_HEADER})
endfunction()

# qv_tests(<folder> LIBS <targets...>): one Qt Test executable per tests/<folder>/test_*.cpp,
# each registered with CTest and run on the offscreen platform.
#   RESOURCE_LOCK <name>: tests that share an outside resource (the credential store) and
#   must not run at the same time.
#   PREFIX <name>: the targets' name before "_test_" (the folder's by default), so that a
#   subfolder's tests keep their layer's names (tests/lan/http -> lan_test_*).
function(qv_tests folder)
    cmake_parse_arguments(A "" "RESOURCE_LOCK;PREFIX" "LIBS" ${ARGN})
    if(NOT A_PREFIX)
        set(A_PREFIX ${folder})
    endif()
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/test_*.cpp)
    # The group's precompiled header, built once with the tests' own options and libraries.
    string(MAKE_C_IDENTIFIER "${A_PREFIX}_${folder}_pch" _pch)
    add_library(${_pch} OBJECT ${QV_PCH_STUB})
    target_link_libraries(${_pch} PRIVATE qv_test_support Qt6::Test ${A_LIBS})
    target_compile_options(${_pch} PRIVATE ${QV_WARNINGS} ${QV_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${_pch} PRIVATE ${QV_PRECOMPILED_HEADER})
    foreach(_file IN LISTS _tests)
        get_filename_component(_stem ${_file} NAME_WE)
        set(_target ${A_PREFIX}_${_stem})
        add_executable(${_target} ${_file})
        target_link_libraries(${_target} PRIVATE qv_test_support Qt6::Test ${A_LIBS})
        target_compile_options(${_target} PRIVATE ${QV_WARNINGS} ${QV_TEST_COMPILE_OPTIONS})
        target_precompile_headers(${_target} REUSE_FROM ${_pch})
        add_test(NAME ${_target} COMMAND ${_target})
        set_tests_properties(${_target} PROPERTIES
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
            TIMEOUT 1800)
        if(A_RESOURCE_LOCK)
            set_tests_properties(${_target} PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})
        endif()
    endforeach()
endfunction()
