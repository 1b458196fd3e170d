# Resource scripts of the programs: compiled by a real resource compiler
# (llvm-rc, or windres of binutils-mingw-w64) into a .res, whose bytes become
# a generated C++ source that hands them to the simulated dialog manager at
# start-up (sim/ui/resources.h). The source goes into an OBJECT library that
# is linked as objects, so no static-library link can drop it.
find_program(TESSARO_RC NAMES llvm-rc llvm-rc-14 x86_64-w64-mingw32-windres windres
             DOC "Resource compiler (llvm-rc or windres)")

# tessaro_resources(<target> <rc file> [DEPENDS files...]): an OBJECT library
# <target> holding the compiled resources of <rc file>.
function(tessaro_resources target rc)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  if(NOT TESSARO_RC)
    message(FATAL_ERROR "No resource compiler found: install the Debian package llvm "
                        "(llvm-rc) or binutils-mingw-w64 (windres)")
  endif()
  get_filename_component(rc_dir ${rc} DIRECTORY)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  get_filename_component(rc_name ${TESSARO_RC} NAME)
  if(rc_name MATCHES "windres")
    set(compile ${TESSARO_RC} -I ${rc_dir} -O res -o ${res} ${rc})
  else()
    # llvm-rc takes a leading slash as an option switch, so an absolute path
    # such as /check/... would read as its /C option: "--" ends the options.
    set(compile ${TESSARO_RC} /I ${rc_dir} /FO ${res} -- ${rc})
  endif()
  add_custom_command(OUTPUT ${res}
    COMMAND ${compile}
    DEPENDS ${rc} ${ARG_DEPENDS}
    WORKING_DIRECTORY ${rc_dir}
    COMMENT "Compiling resources ${rc}"
    VERBATIM)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DRES=${res} -DOUT=${cpp} -DNAME=${target}
            -P ${CMAKE_SOURCE_DIR}/cmake/ResToCpp.cmake
    DEPENDS ${res} ${CMAKE_SOURCE_DIR}/cmake/ResToCpp.cmake
    COMMENT "Embedding ${target}.res"
    VERBATIM)
  add_library(${target} OBJECT ${cpp})
  target_link_libraries(${target} PRIVATE tessaro_sim)
endfunction()
