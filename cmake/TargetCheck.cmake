# Compiles every product source (hw/, flash/, flashwright/, bootstart/,
# clockmate/) and the platform header for the module: 32-bit ARM, C++03,
# 16-bit wchar_t, no exceptions or RTTI, warnings as errors. Product code
# that leaves the target subset fails here.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... [-DFILES=a.cpp;b.cpp] -P TargetCheck.cmake
#
# FILES replaces the product sources (the check's own test uses it).
if(NOT DEFINED CXX)
  find_program(CXX arm-none-eabi-g++)
endif()
if(NOT CXX)
  message(FATAL_ERROR "arm-none-eabi-g++ not found (Debian package gcc-arm-none-eabi)")
endif()

set(flags -std=c++03 -fshort-wchar -fno-exceptions -fno-rtti -Wall -Wextra -Werror
          -mcpu=xscale -marm -DTESSARO_TARGET -I${SOURCE_DIR}/platform -I${SOURCE_DIR})

if(DEFINED FILES)
  set(sources ${FILES})
else()
  file(GLOB sources
       ${SOURCE_DIR}/hw/*.cpp ${SOURCE_DIR}/hw/*.h ${SOURCE_DIR}/hw/*.S
       ${SOURCE_DIR}/flash/*.cpp ${SOURCE_DIR}/flash/*.h
       ${SOURCE_DIR}/flashwright/*.cpp ${SOURCE_DIR}/flashwright/*.h
       ${SOURCE_DIR}/bootstart/*.cpp ${SOURCE_DIR}/bootstart/*.h
       ${SOURCE_DIR}/clockmate/*.cpp ${SOURCE_DIR}/clockmate/*.h)
  list(APPEND sources ${SOURCE_DIR}/platform/ce_layout.cpp)
endif()

file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(failed 0)
foreach(src ${sources})
  get_filename_component(name ${src} NAME)
  # Headers are compiled on their own too: each must stand alone.
  set(lang)
  if(name MATCHES "\\.h$")
    set(lang -x c++)
  endif()
  execute_process(COMMAND ${CXX} ${flags} ${lang} -c ${src} -o ${OUTPUT_DIR}/${name}.o
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "target subset: ${src} does not compile for the module")
    set(failed 1)
  endif()
  # A source with clockmate's build differences is compiled in that build too.
  file(STRINGS ${src} clockmate_lines REGEX "GPIO_CLOCKMATE_BUILD")
  if(clockmate_lines AND NOT name MATCHES "\\.h$")
    execute_process(COMMAND ${CXX} ${flags} -DGPIO_CLOCKMATE_BUILD -c ${src}
                            -o ${OUTPUT_DIR}/${name}.clockmate.o
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "target subset: ${src} does not compile in clockmate's build")
      set(failed 1)
    endif()
  endif()
endforeach()
list(LENGTH sources count)
if(failed)
  message(FATAL_ERROR "target-check failed")
endif()
message(STATUS "target-check: ${count} sources compile for the module")
