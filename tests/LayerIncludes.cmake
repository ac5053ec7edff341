# Each folder of src/ includes project headers only from itself and the layers below it, so
# that folders, libraries and the layer order tell the same story. A header found in the
# wrong layer fails here by name, before it can grow into a dependency cycle.
#
#   cmake -DSOURCE_DIR=<source tree> -P LayerIncludes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
    message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# folder|layers it may include from (its own folder's layer included)
set(rules
    "util|util"
    "record|util record"
    "services|util record services"
    "devices|util devices"
    "printing|util record services printing"
    "workflow|util record services devices printing workflow"
    "station|util record services devices printing workflow station"
    "devices/ui|util services devices"
    "printing/ui|util record services printing"
    "workflow/ui|util record services devices printing workflow"
)

set(wrong "")
set(checked 0)
foreach(rule IN LISTS rules)
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 folder)
    list(GET parts 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
    file(GLOB sources "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
    foreach(source IN LISTS sources)
        math(EXPR checked "${checked} + 1")
        file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z]+/")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z]+)/.*$" "\\1" layer "${line}")
            if(NOT layer IN_LIST allowed)
                file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
                string(STRIP "${line}" line)
                list(APPEND wrong "${shown}: ${line}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(checked EQUAL 0)
    message(FATAL_ERROR "no sources found under ${SOURCE_DIR}/src")
endif()
if(wrong)
    list(JOIN wrong "\n  " listed)
    message(FATAL_ERROR "headers included from a layer above:\n  ${listed}")
endif()
message(STATUS "${checked} sources include only from their own layer and those below")
