# Checks that includes point down the layers:
#   - in sim/, each folder includes only itself and the folders below it
#     (core < devices < os < ui);
#   - product code (hw/, flash/, the programs) includes nothing of sim/;
#   - the flash frame (flash/flash.*) includes neither backend.
#
#   cmake -DSOURCE_DIR=... -P LayerCheck.cmake
set(layers core devices os ui)
set(failures "")

# rank(<folder>) of an included file, or -1 when it is not in a sim layer.
function(sim_rank path out)
  set(rank -1)
  set(i 0)
  foreach(layer ${layers})
    if(path MATCHES "^${SOURCE_DIR}/sim/${layer}/")
      set(rank ${i})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The includes of a file, resolved as the build resolves them: next to the
# file, then from sim/, from the top and from platform/.
function(resolved_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(dir ${file} DIRECTORY)
  set(found "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    foreach(root ${dir} ${SOURCE_DIR}/sim ${SOURCE_DIR} ${SOURCE_DIR}/platform)
      get_filename_component(candidate ${root}/${inc} ABSOLUTE)
      if(EXISTS ${candidate})
        list(APPEND found ${candidate})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sim_files ${SOURCE_DIR}/sim/*.h ${SOURCE_DIR}/sim/*.cpp)
foreach(file ${sim_files})
  sim_rank(${file} own)
  if(own LESS 0)
    continue()
  endif()
  resolved_includes(${file} incs)
  foreach(inc ${incs})
    sim_rank(${inc} target)
    if(target GREATER own)
      list(APPEND failures "${file} includes ${inc}, a layer above it")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE product_files
     ${SOURCE_DIR}/hw/*.h ${SOURCE_DIR}/hw/*.cpp ${SOURCE_DIR}/flash/*.h ${SOURCE_DIR}/flash/*.cpp
     ${SOURCE_DIR}/flashwright/*.h ${SOURCE_DIR}/flashwright/*.cpp
     ${SOURCE_DIR}/bootstart/*.h ${SOURCE_DIR}/bootstart/*.cpp
     ${SOURCE_DIR}/clockmate/*.h ${SOURCE_DIR}/clockmate/*.cpp)
foreach(file ${product_files})
  resolved_includes(${file} incs)
  foreach(inc ${incs})
    if(inc MATCHES "^${SOURCE_DIR}/sim/")
      list(APPEND failures "${file} includes ${inc} of the simulator")
    endif()
    if(file MATCHES "^${SOURCE_DIR}/flash/flash\\.(h|cpp)$" AND
       NOT inc MATCHES "^${SOURCE_DIR}/flash/(flash|backend)\\.h$" AND inc MATCHES "^${SOURCE_DIR}/flash/")
      list(APPEND failures "${file} (the frame) includes the backend ${inc}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that point up:\n  ${text}")
endif()
message(STATUS "Every include points down (${SOURCE_DIR})")
