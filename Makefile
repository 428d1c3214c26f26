# The front door. Every target installs what it needs first (scripts/setup-deps, by group).
SHELL := /bin/bash
CACHE ?= /var/cache/quillrest
export QUILL_CACHE_DIR := $(CACHE)
export CCACHE_DIR := $(CACHE)/ccache
export CCACHE_MAXSIZE := 5G
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)
# ctest runs as many jobs as the machine has cores (a browser test counts as two).
JOBS ?= $(shell nproc)

.PHONY: deps run test windows windows-prep windows-test bench fuzz linux linux-release program fuzz-build clean

deps:
	@scripts/setup-deps

linux:
	@scripts/setup-deps run test
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux

# The program and the benchmarks, optimised.
linux-release:
	@scripts/setup-deps run test
	@cmake --preset linux-release -DQUILL_BENCH=ON >/dev/null
	@cmake --build --preset linux-release

# Only the program, optimised, with only what building and running it needs.
program:
	@scripts/setup-deps run
	@cmake --preset linux-release -DQUILL_BENCH=OFF >/dev/null
	@cmake --build --preset linux-release --target quillrest

fuzz-build:
	@scripts/setup-deps run fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# Every Linux test, then each fuzz target for a bounded number of inputs.
test: linux fuzz-build
	@ctest --preset linux --parallel $(JOBS)
	@# Tests that lack namespaces or a peer on this machine are skipped (in CI they fail); say which and why.
	@awk '/: Skipped$$/ {getline why; print "skipped at " $$1 " " why}' build/linux/Testing/Temporary/LastTest.log
	@scripts/fuzz-run short

# Builds and starts a test copy of the program on the simulated desktop, with its files under build/run-copy.
RUN_PORT ?= 18750
run: program
	@mkdir -p build/run-copy
	@echo "run: test copy on port $(RUN_PORT), files in build/run-copy, log in build/linux-release/src/app/quillrest.log"
	@rm -f build/run-copy/boot.once
	@QUILLREST_TEST_PORT=$(RUN_PORT) QUILLREST_CONFIG_DIR=$(CURDIR)/build/run-copy \
	  build/linux-release/src/app/quillrest & pid=$$!; \
	  trap 'kill $$pid 2>/dev/null' INT TERM; \
	  for i in $$(seq 100); do [ -s build/run-copy/boot.once ] && break; sleep 0.1; done; \
	  if [ -s build/run-copy/boot.once ]; then \
	    echo "run: open http://127.0.0.1:$(RUN_PORT)/watch/boot?once=$$(head -n 1 build/run-copy/boot.once) in a browser on this computer"; \
	  else echo "run: the copy wrote no boot.once; see the log"; fi; \
	  wait $$pid

windows:
	@scripts/setup-deps run windows
	@prefix=$$(scripts/win-deps | tail -n 1) && export QUILL_WIN_DEPS_PREFIX=$$prefix && \
	  cmake --preset windows >/dev/null && cmake --build --preset windows
	@ls -l build/windows/src/app/quillrest.exe

# The Windows libraries and Wine's root, made ahead of `make windows-test` (CI starts this in the background).
windows-prep:
	@scripts/win-deps >/dev/null && scripts/wine-root >/dev/null

# The Windows build's tests under Wine 10, in the trixie root that scripts/wine-root makes once per package set and
# keeps in the cache (root needed, as for setup-deps); each test binary runs in it through scripts/wine-run.
# Under QUILL_CI=1 a test that skips fails its binary.
windows-test: windows
	@root=$$(scripts/wine-root | tail -n 1) && export QUILL_WINE_ROOT=$$root && \
	  prefix=$$(scripts/win-deps | tail -n 1) && export QUILL_WIN_DEPS_PREFIX=$$prefix && \
	  cmake --build --preset windows --target wine_tests && ctest --preset windows
	@# Outside CI a skip passes: say which tests skipped (each binary is one CTest test, so GoogleTest's lines).
	@grep -h '^\[  SKIPPED \] [A-Za-z]' build/windows/Testing/Temporary/LastTest.log | sort -u | sed 's/^/wine: /' || true
	@# The exe itself under Wine on the roads of the Linux program, driven by a Linux test binary.
	@scripts/setup-deps run test
	@cmake --preset linux >/dev/null && cmake --build --preset linux --target app_exe_test
	@prefix=$$(scripts/win-deps | tail -n 1) && \
	  QUILL_WINE_ROOT=$$(scripts/wine-root | tail -n 1) QUILLREST_EXE=$(CURDIR)/build/windows/src/app/quillrest.exe \
	  QUILL_OPENH264_DLL=$$prefix/bin/libopenh264.dll build/linux/tests/app/app_exe_test

bench:
	@scripts/setup-deps run test
	@cmake --preset linux-release -DQUILL_BENCH=ON >/dev/null
	@cmake --build --preset linux-release --target benchmarks
	@shopt -s nullglob; benches=(build/linux-release/bench/*_bench); \
	  if [ $${#benches[@]} -eq 0 ]; then echo "bench: no benchmarks built" >&2; exit 1; fi; \
	  for b in "$${benches[@]}"; do "$$b" || exit 1; done

fuzz: fuzz-build
	@scripts/fuzz-run long

clean:
	rm -rf build
