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
  # Pairs of runs, QEMU then the simulator, so that a busy machine slows
  # both alike; the median of the pairs' ratios. BENCH_QEMU_PAIRS (5) pairs.
  set(pairs 5)
  if(DEFINED ENV{BENCH_QEMU_PAIRS})
    set(pairs $ENV{BENCH_QEMU_PAIRS})
  endif()
  set(ratios "")
  set(qemu_all "")
  set(sim_all "")
  foreach(pair RANGE 1 ${pairs})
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
    math(EXPR ratio_x100 "${qemu_us} * 100 / ${sim_us}")
    # Zero-padded so that a text sort is a numeric one.
    string(LENGTH "${ratio_x100}" n)
    foreach(i RANGE ${n} 8)
      set(ratio_x100 "0${ratio_x100}")
    endforeach()
    list(APPEND ratios ${ratio_x100})
    math(EXPR qemu_ms "${qemu_us} / 1000")
    math(EXPR sim_ms "${sim_us} / 1000")
    list(APPEND qemu_all ${qemu_ms})
    list(APPEND sim_all ${sim_ms})
    message("bench-qemu pair ${pair}: QEMU ${qemu_ms} ms, simulator ${sim_ms} ms")
    file(REMOVE ${img} ${img}.sim)
  endforeach()
  list(SORT ratios)
  math(EXPR middle "${pairs} / 2")
  list(GET ratios ${middle} median)
  math(EXPR median "${median}")  # drops the padding
  math(EXPR ratio_int "${median} / 100")
  math(EXPR ratio_frac "${median} % 100")
  if(ratio_frac LESS 10)
    set(ratio_frac "0${ratio_frac}")
  endif()
  string(REPLACE ";" " " qemu_all "${qemu_all}")
  string(REPLACE ";" " " sim_all "${sim_all}")
  message("bench-qemu: 8 MB NOR erase + buffered program, wall ms (process start to exit), ${pairs} pairs:\n"
          "  QEMU virt pflash:   ${qemu_all}\n"
          "  simulated module:   ${sim_all}\n"
          "  QEMU / simulator:   ${ratio_int}.${ratio_frac} (median of the pairs' ratios)")
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
