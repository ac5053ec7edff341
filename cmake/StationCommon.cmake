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

# A finding must fail the test that shows it, so nothing recovers and carries on.
if(STATION_SANITIZE)
    target_compile_options(station_common INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                           -fno-omit-frame-pointer)
    target_link_options(station_common INTERFACE -fsanitize=address,undefined)
endif()

if(STATION_TSAN)
    if(STATION_SANITIZE OR STATION_FUZZ)
        message(FATAL_ERROR "STATION_TSAN cannot be combined with STATION_SANITIZE or STATION_FUZZ")
    endif()
    target_compile_options(station_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(station_common INTERFACE -fsanitize=thread)
endif()

if(STATION_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "STATION_FUZZ needs clang (CXX=clang++)")
    endif()
    target_compile_options(station_common INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    target_link_options(station_common INTERFACE -fsanitize=address,undefined)
endif()
