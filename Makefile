# The two commands of the README:
#   make run   - set up, build, and run the main job on a default simulated module
#   make test  - set up, build with sanitizers, run every test and the target check
#   make fuzz  - build the libFuzzer targets with clang and run each for
#                FUZZ_SECONDS, FUZZ_PARALLEL at a time (not part of make test,
#                which replays the fuzz corpora without clang)
#   make test-windows - the MinGW-w64 cross build run under Wine on a virtual
#                display: its host-layer tests, a Linux-made module updated by
#                flashwright.exe, and the scripts of tests/windows

# Debian packages the build needs (installed by name with apt-get, without
# recommends: the bare-metal link needs the ARM C++ runtime named here, which
# libnewlib-arm-none-eabi only recommends).
PACKAGES := cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev \
            libcli11-dev libtomlplusplus-dev gcc-arm-none-eabi llvm qemu-system-arm clang-format \
            libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib

# What make test-windows needs besides: the MinGW-w64 cross compilers (the
# posix threads variant), GoogleTest's sources for the cross build, the two
# header libraries, Wine, a virtual X display and xdotool for the GUI cases.
WIN_PACKAGES := cmake make g++ g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
                googletest libcli11-dev libtomlplusplus-dev wine wine64 xvfb xauth xdotool

MODULE ?= module
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4

.PHONY: run test deps deps-windows build build-asan target-check bench bench-qemu fuzz clean \
        test-windows

# Installs the packages of $(1) that are missing (as root), or names them.
define install-packages
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "Missing packages. Run as root:"; \
	    echo "  apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install-packages,$(PACKAGES))

deps-windows:
	$(call install-packages,$(WIN_PACKAGES))

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# The main job on a factory-fresh module in ./$(MODULE), made if it is not there
# yet: a demonstration OS image made with `tessaro bin make`, written into the
# module's flash by Flashwright driven through its main dialog as a person would
# (the UI script demo.ui: Update, the file, OK to the overwrite warning, No to
# the restart, then BSP Version), then the flash where the image landed.
# Record 1 begins as an OS image does: at 0x40 the "ECEC" pointer to the ROM
# header at 0x100 (its address 0x80001100, its offset), whose physfirst and
# physlast span the image's 0x80000 bytes. Once written, Flashwright finds that
# image at 0x80000 and warns again, so every run on the same module answers the
# same questions.
BIN := build/default/bin
DEMO := build/demo
run: build
	@if [ ! -e "$(MODULE)/module.toml" ]; then $(BIN)/tessaro init "$(MODULE)" --factory; fi
	$(BIN)/tessaro info "$(MODULE)"
	@mkdir -p $(DEMO)
	@{ yes 'Tessaro demonstration OS image, record 1. ' | head -c 64; \
	   printf 'ECEC\000\021\000\200\000\001\000\000'; \
	   yes 'Tessaro demonstration OS image, record 1. ' | head -c 180; \
	   printf '\000\000\000\000\000\000\000\000\000\020\000\200\374\017\010\200'; \
	   head -c 68 /dev/zero; \
	   yes 'Tessaro demonstration OS image, record 1. ' | head -c 392876; } > $(DEMO)/nk-1.dat
	@yes 'Tessaro demonstration OS image, record 2. ' | head -c 65536 > $(DEMO)/nk-2.dat
	$(BIN)/tessaro bin make $(DEMO)/nk.bin --start 0x80001000 --length 0x80000 \
	  --record 0x80001000:$(DEMO)/nk-1.dat --record 0x80071000:$(DEMO)/nk-2.dat --entry 0x80001000
	$(BIN)/tessaro bin show $(DEMO)/nk.bin
	$(BIN)/tessaro put "$(MODULE)" $(DEMO)/nk.bin '\nk.bin'
	@printf '%s\n' 'press 1002' 'file \nk.bin' 'answer OK' 'answer NO' \
	  'press 1004' 'answer OK' 'press 2' > $(DEMO)/demo.ui
	@# Flashwright's exit code is 1 unless it restarts the module (0); 2 is a module it
	@# could not use, 3 a UI script that does not fit the run.
	$(BIN)/flashwright --module "$(MODULE)" --ui $(DEMO)/demo.ui || [ $$? -eq 1 ]
	$(BIN)/tessaro get "$(MODULE)" config.5
	$(BIN)/tessaro flash "$(MODULE)" read 0x80000 0x40
	$(BIN)/tessaro flash "$(MODULE)" read 0xF0000 0x40

target-check: build-asan
	cmake --build --preset asan --target target-check

test: build-asan
	ctest --preset asan -j $(JOBS)
	cmake --build --preset asan --target target-check

# The Windows build (MinGW-w64, build/windows) checked under Wine on a
# virtual display: its host-layer tests, a module made by the Linux tool
# (build/default: the tool and the programs) updated by flashwright.exe and
# verified by that tool, and every executable tests/windows/*.sh
# (cmake/test-windows.sh). The Wine prefix is made once, in
# build/windows/wineprefix.
test-windows: deps deps-windows
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target tessaro flashwright bootstart clockmate
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	JOBS=$(JOBS) xvfb-run -a -s "-screen 0 1280x1024x24" cmake/test-windows.sh

bench: build
	@for b in build/default/bin/bench_*; do echo "== $$b"; $$b; done

# Every fuzz target for FUZZ_SECONDS, FUZZ_PARALLEL at once: executions and
# findings per target (fuzz/run.sh; findings in build/fuzz/findings/).
# Needs clang with its libFuzzer runtime (clang and libclang-rt-dev).
fuzz: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: apt-get install -y clang libclang-rt-dev"; exit 1; }
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf build

# The NOR erase-and-program benchmark (8 MB) on QEMU's virt flash and on the
# simulated module, wall time in alternating pairs and the median ratio (not
# part of make test; BENCH_QEMU_PAIRS=N for another number of pairs than 5).
bench-qemu: build
	cmake --build --preset default --target bench-qemu

# Pictures of Flashwright's dialogs and message boxes in docs/screens/: the
# Windows build's program with its win32 front end under Wine on a virtual
# display, driven by UI scripts on modules made by the Linux tool
# (docs/screens/capture.sh).
SCREENS_PACKAGES := g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xvfb \
                    xdotool imagemagick
.PHONY: screens
screens: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(SCREENS_PACKAGES)"
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS) --target flashwright
	docs/screens/capture.sh
