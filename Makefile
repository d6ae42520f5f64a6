# The two commands of the README (run, test) and the other developer targets.
# Each one installs what it needs first, so a fresh Debian 12 machine needs nothing else.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
# The concurrency suites, the ones the ThreadSanitizer build holds and runs.
TSAN_TESTS ?= Concurren|Stress|Thread
# One clang-format for everyone: its output differs from version to version (scripts/install-deps.sh installs it).
CLANG_FORMAT ?= clang-format-14
CTEST_ARGS ?=
RUN_ARGS ?=
CMAKE_ARGS ?=
# The sanitizers' reports name functions and lines through the symbolizer of the compiler that built them.
export ASAN_SYMBOLIZER_PATH ?= /usr/lib/llvm-16/bin/llvm-symbolizer

.PHONY: deps build run test asan-build check check-deps tsan-build check-tsan fuzz-build fuzz bench format format-check clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The agent in standalone mode (built-in rules; no uploads, no downloads), logging to the terminal; Ctrl-C stops it.
# RUN_MODE is the mode's own arguments: by default a reverse proxy on 127.0.0.1:8080 in front of
# scripts/echo_upstream.py on 127.0.0.1:8081 (a reverse-proxy listener switches the RPC server off);
# RUN_MODE=-debug-standalone=3 serves RPC instead, on a Unix socket in a new temporary directory.
RUN_MODE ?= -debug-standalone=3 -reverse-proxy -reverse-proxy-listener=127.0.0.1:8080 -reverse-proxy-upstream=127.0.0.1:8081
run: build
	@d=$$(mktemp -d /tmp/vorsel-run.XXXXXX) && { python3 scripts/echo_upstream.py 8081 & } && up=$$! && \
	  trap 'kill $$up 2>/dev/null; rm -rf "$$d"' EXIT && : > "$$d/agent.conf" && \
	  case "$(RUN_MODE)" in *-reverse-proxy*) \
	    echo "vorsel-agent: reverse proxy on http://127.0.0.1:8080; try: curl 'http://127.0.0.1:8080/?name=alice'";; \
	  *) echo "vorsel-agent: RPC on unix:$$d/agent.sock; try: ./scripts/rpc_request.py unix:$$d/agent.sock '/?q=../../etc/passwd'";; \
	  esac && \
	  VORSEL_CONFIG="$$d/agent.conf" ./$(BUILD)/vorsel-agent $(RUN_MODE) -rpc-address="unix:$$d/agent.sock" -log-out=stderr $(RUN_ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# One clang build serves the tests under AddressSanitizer and UBSan and the libFuzzer targets: libFuzzer needs
# clang, here clang 16 with Debian's libstdc++ 12 (the library every dependency is built against; libc++ would not
# link with them). clang 16 reports __cpp_concepts below what libstdc++'s <expected> asks for, so CMakeLists.txt
# states the newer value for clang < 17.
$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVORSEL_SANITIZE=asan $(CMAKE_ARGS)

# Every package declares the packages and libraries it includes.
check-deps:
	python3 scripts/check-deps.py

# The sanitizer builds build the test binaries only (no program, no benchmark, no end-to-end peer); the fuzzers are
# built by fuzz-build, in the same build.
asan-build: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests

check: check-deps asan-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE e2e $(CTEST_ARGS)

# Its test binaries hold only the files that name a suite it runs.
$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVORSEL_SANITIZE=tsan '-DVORSEL_TEST_SELECT=$(TSAN_TESTS)' $(CMAKE_ARGS)

tsan-build: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests

check-tsan: tsan-build
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -LE e2e \
	  -R '$(TSAN_TESTS)' $(CTEST_ARGS)

# Every fuzz target, from the libraries the ASan tests ran, for FUZZ_SECONDS each.
fuzz-build: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	bash fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS)

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && { echo "== $$b"; "$$b" $(BENCH_ARGS) || exit 1; }; done; true

format: deps
	@git ls-files '*.cpp' '*.h' | xargs -r $(CLANG_FORMAT) -i

# Fails when a tracked C++ file is not as clang-format writes it (make format fixes it).
format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs -r $(CLANG_FORMAT) --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
