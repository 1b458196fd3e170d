# The two commands of the README:
#   make run   - set up, build, and run the main job on a default simulated module
#   make test  - set up, build with sanitizers, run every test and the target check

# Debian packages the build needs (installed by name with apt-get).
PACKAGES := cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev \
            libcli11-dev libtomlplusplus-dev gcc-arm-none-eabi llvm

MODULE ?= module
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test deps build build-asan target-check bench clean

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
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

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# The main job on a default module in ./$(MODULE), made if it is not there yet.
run: build
	@if [ ! -e "$(MODULE)/module.toml" ]; then build/default/bin/tessaro init "$(MODULE)"; fi
	build/default/bin/tessaro info "$(MODULE)"

target-check: build-asan
	cmake --build --preset asan --target target-check

test: build-asan
	ctest --preset asan -j $(JOBS)
	cmake --build --preset asan --target target-check

bench: build
	@for b in build/default/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
