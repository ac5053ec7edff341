# One place for the language level, warnings and sanitizers: every target links station_common.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The lanes are C++20 coroutines; GCC 12 (Debian 12's) mistranslates some of their frames
# (a promise found holding garbage at its first suspension), so scripts/setup builds with clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    message(WARNING "GCC ${CMAKE_CXX_COMPILER_VERSION} miscompiles the lanes' coroutines; build with clang "
                    "(CXX=clang++), as scripts/setup does")
endif()

add_library(station_common INTERFACE)
target_compile_features(station_common INTERFACE cxx_std_20)
target_compile_options(station_common INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
target_link_libraries(station_common INTERFACE Threads::Threads)

if(STATION_TSAN AND (STATION_SANITIZE OR STATION_FUZZ))
    message(FATAL_ERROR "STATION_TSAN cannot be combined with STATION_SANITIZE or STATION_FUZZ")
endif()

# A finding must fail the test that shows it, so nothing recovers and carries on.
if(STATION_SANITIZE OR STATION_FUZZ)
    target_compile_options(station_common INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                           -fno-omit-frame-pointer)
    target_link_options(station_common INTERFACE -fsanitize=address,undefined)
endif()

# The fuzz targets share the ASan tree's libraries (see fuzz/CMakeLists.txt).
if(STATION_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "STATION_FUZZ needs clang (CXX=clang++)")
endif()

if(STATION_TSAN)
    target_compile_options(station_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(station_common INTERFACE -fsanitize=thread)
endif()

# A sanitizer tree is built to run tests once: line tables are all a report needs, and they
# keep objects small and links short.
if(STATION_SANITIZE OR STATION_FUZZ OR STATION_TSAN)
    set(STATION_SANITIZER_TREE ON)
    target_compile_options(station_common INTERFACE -g1)
else()
    set(STATION_SANITIZER_TREE OFF)
endif()

# The programs go out as Debian packages, built the way Debian builds its own: checked string
# and memory functions, and relocations resolved and made read-only at start. The sanitizer
# trees go without; their own checks see more and the fortified functions would hide from them.
if(NOT STATION_SANITIZER_TREE)
    target_compile_definitions(station_common INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    target_link_options(station_common INTERFACE LINKER:-z,relro,-z,now)
endif()

set(STATION_LINKER "" CACHE STRING "Linker for -fuse-ld= (lld, mold); empty: the compiler's own")
if(STATION_LINKER)
    target_link_options(station_common INTERFACE -fuse-ld=${STATION_LINKER})
endif()

# Which tests a tree registers and builds, by their ctest labels. The suite's tree has them all;
# a sanitizer tree only those its stage of scripts/test runs (the ASan tree all but the slow
# roads through the real office and programs, the TSan tree the threads), since a test built
# there and never run only costs build time.
if(STATION_TSAN)
    set(station_tests_only_labels "threads")
    set(station_tests_skip_labels "")
elseif(STATION_SANITIZE OR STATION_FUZZ)
    set(station_tests_only_labels "")
    set(station_tests_skip_labels "e2e|slow")
else()
    set(station_tests_only_labels "")
    set(station_tests_skip_labels "")
endif()

# station_test_wanted(<out> [LABEL...]): whether this tree runs a test with these labels.
function(station_test_wanted out)
    set(wanted TRUE)
    if(station_tests_only_labels)
        set(wanted FALSE)
        foreach(label IN LISTS ARGN)
            if(label MATCHES "^(${station_tests_only_labels})$")
                set(wanted TRUE)
            endif()
        endforeach()
    endif()
    if(station_tests_skip_labels)
        foreach(label IN LISTS ARGN)
            if(label MATCHES "^(${station_tests_skip_labels})$")
                set(wanted FALSE)
            endif()
        endforeach()
    endif()
    set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# Every target defined anywhere in the tree, folder by folder.
function(station_tree_targets out)
    set(all)
    set(folders ${CMAKE_SOURCE_DIR})
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND all ${targets})
    endwhile()
    set(${out} ${all} PARENT_SCOPE)
endfunction()

# In a sanitizer tree `all` is the tests it runs: every other target (libraries, programs,
# benchmarks, fuzz targets) is built only when one of those needs it. Called once, at the end
# of the top-level list, with the test targets kept in the global property STATION_RUN_TARGETS.
function(station_build_only_tests)
    get_property(keep GLOBAL PROPERTY STATION_RUN_TARGETS)
    station_tree_targets(targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT target IN_LIST keep)
            set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        endif()
    endforeach()
endfunction()

# Heavy headers (nlohmann/json, GoogleTest, cpp-httplib, Qt Widgets) cost clang about a third
# of the time it takes over one of our sources. With clang, every library and program with
# more than one source precompiles the ones it can see through what it links, once, templates
# instantiated, and each of its sources starts from that. GCC saves nothing measurable from
# them (its time goes to instantiating and optimising, which its precompiled headers do not
# keep), so its trees go without. STATION_PCH=OFF compiles each source on its own, which also
# shows a source that forgot an include.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(station_pch_default ON)
else()
    set(station_pch_default OFF)
endif()
option(STATION_PCH "Precompile the heavy headers once per target (clang)" ${station_pch_default})

set(station_pch_qt_headers <QApplication> <QWidget> <QDialog> <QString> <QObject> <QTimer> <QLabel>
    <QLineEdit> <QPushButton> <QCheckBox> <QBoxLayout> <QTableWidget> <QTabWidget> <QHeaderView>)

# station_usage_closure(<target> <out>): the targets whose usage requirements reach <target>'s
# sources: what it links, then what those pass on, without their link-only parts.
function(station_usage_closure target out)
    get_target_property(pending ${target} LINK_LIBRARIES)
    set(seen)
    while(pending)
        list(POP_FRONT pending item)
        if(item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        # Imported targets are known only in the folder that found them; their names are
        # enough here.
        if(NOT TARGET "${item}")
            continue()
        endif()
        get_target_property(passed ${item} INTERFACE_LINK_LIBRARIES)
        if(passed)
            list(FILTER passed EXCLUDE REGEX "^\\$<LINK_ONLY:")
            list(APPEND pending ${passed})
        endif()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(station_precompile_heavy_headers)
    if(NOT STATION_PCH)
        return()
    endif()
    station_tree_targets(targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        list(FILTER sources INCLUDE REGEX "\\.cpp$")
        list(LENGTH sources count)
        if(count LESS 2)
            continue()
        endif()
        station_usage_closure(${target} uses)
        set(headers)
        if("nlohmann_json::nlohmann_json" IN_LIST uses)
            list(APPEND headers <nlohmann/json.hpp>)
        endif()
        if("GTest::gtest" IN_LIST uses)
            list(APPEND headers <gtest/gtest.h>)
        endif()
        if("GTest::gmock" IN_LIST uses)
            list(APPEND headers <gmock/gmock.h>)
        endif()
        if("PkgConfig::HTTPLIB" IN_LIST uses)
            list(APPEND headers <httplib.h>)
        endif()
        if("Qt6::Widgets" IN_LIST uses)
            list(APPEND headers ${station_pch_qt_headers})
        endif()
        if(headers)
            target_precompile_headers(${target} PRIVATE ${headers})
        endif()
    endforeach()
endfunction()

# clang 14 cannot emit UBSan's function-type check around a coroutine frame ("Cannot represent
# a difference across sections"); the sources with coroutines go without that one check (and
# without the precompiled header, which was built with it).
function(station_coroutine_sources)
    if(STATION_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=function"
                                                       SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()
