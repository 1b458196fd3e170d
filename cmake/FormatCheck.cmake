# Checks that every C++ source of the tree is formatted as its .clang-format
# says (the top one for host code, the product folders' own for product code).
#
#   cmake -DSOURCE_DIR=... [-DCLANG_FORMAT=...] -P FormatCheck.cmake
if(NOT CLANG_FORMAT)
  find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found (Debian package clang-format)")
endif()

set(folders baremetal bench bootstart clockmate flash flashwright fuzz hw platform sim tests tools)
set(sources "")
foreach(folder ${folders})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h)
  list(APPEND sources ${found})
endforeach()

set(bad "")
foreach(file ${sources})
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${file}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
    list(APPEND bad ${rel})
  endif()
endforeach()

if(bad)
  list(LENGTH bad n)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "${n} files differ from their .clang-format "
                      "(clang-format -i FILE formats one):\n  ${text}")
endif()
list(LENGTH sources n)
message(STATUS "${n} files formatted as .clang-format says")
