# The front door. Every target installs what it needs first.
SHELL := /bin/bash
CACHE ?= /var/cache/quillrest
export QUILL_CACHE_DIR := $(CACHE)
export CCACHE_DIR := $(CACHE)/ccache
export CCACHE_MAXSIZE := 5G
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps run test windows windows-test bench fuzz linux linux-release fuzz-build clean

deps:
	@scripts/setup-deps

linux: deps
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux

linux-release: deps
	@cmake --preset linux-release >/dev/null
	@cmake --build --preset linux-release

fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# Every Linux test, then each fuzz target for a bounded number of inputs.
test: linux fuzz-build
	@ctest --preset linux
	@# Tests that lack namespaces or a peer on this machine are skipped (in CI they fail); say which and why.
	@awk '/: Skipped$$/ {getline why; print "skipped at " $$1 " " why}' build/linux/Testing/Temporary/LastTest.log
	@scripts/fuzz-run short

# Builds and starts a test copy of the program on the simulated desktop, with its files under build/run-copy.
RUN_PORT ?= 18750
run: linux-release
	@mkdir -p build/run-copy
	@echo "run: test copy on port $(RUN_PORT), files in build/run-copy, log in build/linux-release/src/app/quillrest.log"
	@QUILLREST_TEST_PORT=$(RUN_PORT) QUILLREST_CONFIG_DIR=$(CURDIR)/build/run-copy build/linux-release/src/app/quillrest

windows: deps
	@prefix=$$(scripts/win-deps | tail -n 1) && export QUILL_WIN_DEPS_PREFIX=$$prefix && \
	  cmake --preset windows >/dev/null && cmake --build --preset windows
	@ls -l build/windows/src/app/quillrest.exe

# The Windows build's platform tests under Wine.
windows-test: windows
	@prefix=$$(scripts/win-deps | tail -n 1) && export QUILL_WIN_DEPS_PREFIX=$$prefix && \
	  cmake --build --preset windows --target wine_tests && ctest --preset windows
	@# Tests of APIs that Wine lacks are skipped by name; say which and why.
	@awk '/: Skipped$$/ {getline why; print "wine: skipped at " $$1 " " why}' \
	  build/windows/Testing/Temporary/LastTest.log

bench: linux-release
	@shopt -s nullglob; benches=(build/linux-release/bench/*_bench); \
	  if [ $${#benches[@]} -eq 0 ]; then echo "bench: no benchmarks built"; fi; \
	  for b in "$${benches[@]}"; do "$$b"; done

fuzz: fuzz-build
	@scripts/fuzz-run long

clean:
	rm -rf build
