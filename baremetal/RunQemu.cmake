# Runs a bare-metal program on qemu-system-arm with a time-out, and the host
# steps around it. -DMODE=mainstone|mainstone_no_rtc|virt_nor|nor_differential|bench
# -DELF=program -DQEMU=qemu-system-arm -DNOR_IMAGE=host tool -DWORK=directory
cmake_minimum_required(VERSION 3.25)
set(TIMEOUT_S 30)
# No network: the virt board's default NIC would want its option ROM
# (efi-virtio.rom), which only the recommended package ipxe-qemu brings.
set(common -nographic -monitor none -serial none -nic none -semihosting)
set(small_length 0x100000)  # NOR_WORKLOAD_SMALL
set(bench_length 0x800000)  # NOR_WORKLOAD_BENCH

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc TIMEOUT ${TIMEOUT_S}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  set(step_out "${out}${err}" PARENT_SCOPE)
endfunction()

function(qemu)
  step(timeout -k 5 ${TIMEOUT_S} ${QEMU} ${common} ${ARGN}
       -device loader,file=${ELF},cpu-num=0)
  if(NOT step_out MATCHES "[0-9]+ passed, 0 failed" AND NOT MODE STREQUAL "bench")
    message(FATAL_ERROR "no \"N passed, 0 failed\" line")
  endif()
  set(step_out "${step_out}" PARENT_SCOPE)
endfunction()

string(RANDOM LENGTH 8 tag)
set(img ${WORK}/${MODE}-${tag}.img)
if(MODE STREQUAL "mainstone")
  # A fixed start time for the DS1338 (a Thursday), in virtual time.
  qemu(-M mainstone -rtc base=2024-02-29T12:34:00,clock=vm
       -device ds1338,bus=i2c-bus.0,address=0x68)
elseif(MODE STREQUAL "mainstone_no_rtc")
  qemu(-M mainstone)
elseif(MODE STREQUAL "windows")
  # Ends in a deliberate stray access: status 3 and the fault line.
  execute_process(COMMAND timeout -k 5 ${TIMEOUT_S} ${QEMU} ${common} -M mainstone
                          -device loader,file=${ELF},cpu-num=0
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  string(REGEX MATCH "stray access to (0x[0-9A-F]+)" m1 "${out}${err}")
  set(stray "${CMAKE_MATCH_1}")
  string(REGEX MATCH "fault: data abort at address (0x[0-9A-F]+)" m2 "${out}${err}")
  set(fault "${CMAKE_MATCH_1}")
  if(NOT rc EQUAL 3 OR NOT "${out}${err}" MATCHES "[0-9]+ passed, 0 failed"
     OR stray STREQUAL "" OR NOT stray STREQUAL fault)
    message(FATAL_ERROR "expected status 3 and a data abort at ${stray}; got ${rc}, fault at '${fault}'")
  endif()
elseif(MODE STREQUAL "virt_nor" OR MODE STREQUAL "nor_differential")
  step(${NOR_IMAGE} blank ${img})
  qemu(-M virt -drive if=pflash,format=raw,unit=0,file=${img})
  if(MODE STREQUAL "virt_nor")
    step(${NOR_IMAGE} check ${img} ${small_length})
  else()
    step(${NOR_IMAGE} sim ${img}.sim ${small_length})
    step(${NOR_IMAGE} compare ${img} ${img}.sim)
  endif()
  file(REMOVE ${img} ${img}.sim)
elseif(MODE STREQUAL "bench")
  step(${NOR_IMAGE} blank ${img})
  string(TIMESTAMP t0 "%s%f")
  step(timeout -k 5 120 ${QEMU} ${common} -M virt
       -drive if=pflash,format=raw,unit=0,file=${img}
       -device loader,file=${ELF},cpu-num=0)
  string(TIMESTAMP t1 "%s%f")
  step(${NOR_IMAGE} check ${img} ${bench_length})
  string(TIMESTAMP t2 "%s%f")
  step(${NOR_IMAGE} sim ${img}.sim ${bench_length})
  string(TIMESTAMP t3 "%s%f")
  step(${NOR_IMAGE} compare ${img} ${img}.sim)
  math(EXPR qemu_us "${t1} - ${t0}")
  math(EXPR sim_us "${t3} - ${t2}")
  math(EXPR ratio_x10 "${qemu_us} * 10 / ${sim_us}")
  math(EXPR ratio_int "${ratio_x10} / 10")
  math(EXPR ratio_frac "${ratio_x10} % 10")
  foreach(v qemu sim)
    math(EXPR ${v}_s "${${v}_us} / 1000000")
    math(EXPR ${v}_ms "(${${v}_us} / 1000) % 1000")
    string(LENGTH "${${v}_ms}" n)
    if(n EQUAL 1)
      set(${v}_ms "00${${v}_ms}")
    elseif(n EQUAL 2)
      set(${v}_ms "0${${v}_ms}")
    endif()
  endforeach()
  message("bench-qemu: 8 MB NOR erase + buffered program, wall seconds (process start to exit):\n"
          "  QEMU virt pflash:   ${qemu_s}.${qemu_ms} s\n"
          "  simulated module:   ${sim_s}.${sim_ms} s\n"
          "  QEMU / simulator:   ${ratio_int}.${ratio_frac}")
  file(REMOVE ${img} ${img}.sim)
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
