# The two entry points of the project. Both install what is missing first.
#   make run   build and start Tarnuvo
#   make test  build with AddressSanitizer and UndefinedBehaviorSanitizer and
#              run every test through CTest
JOBS ?= $(shell nproc)
# One test more than processors: the end-to-end tests spend minutes waiting on
# connection limits between processes, and the others go on beside them.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release
CTEST_ARGS ?=

FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: setup run test build-test build-release bench tsan build-fuzz fuzz fuzz-merge screenshots clean

setup:
	@scripts/setup

# The test tree builds what the tests run and the benchmarks, so they keep
# compiling (they run from the release tree: make bench); make run builds
# there only the program and what it carries beside it.
build-test: setup
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNUVO_SANITIZE=ON -DTARNUVO_BENCH=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	@cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) $(CTEST_ARGS)

build-release: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNUVO_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNUVO_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target Tarnuvo
	@scripts/run $(RELEASE_DIR)

bench: build-release
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The asynchronous toolkit's, the engine state's, the engine run's and the
# engine library bridge's and the relay's tests (with the C host that loads the library and
# the fuzz corpus replay), the part-file checkpoint racing its commit, the
# payload reception (a group becomes durable beside the reading), the
# interface's port hub with eight threads posting into it, and the clipboard
# channel's worker and queue (Qt's offscreen platform), and every screenshot
# test program (the bridge's worker alone, then all of them with their X
# servers, one process per test),
# under ThreadSanitizer; a program with any report exits non-zero. The engine
# run's tests start an engine each, so they run one process per test; the
# library's stop test counts the process's threads from before the library's
# workers start and closes the library for good, so it runs in a process of
# its own after the other library tests.
# Qt, libxcb and libdbus are not instrumented: the thread checker cannot see
# their locks (Qt's event queue, its X event reader thread, its image
# conversion threads), so the screenshot label runs with
# ignore_noninstrumented_modules, which drops only what those libraries'
# own calls touch; our code's accesses are still checked.
TSAN_TARGETS = tarnuvo_async_tests tarnuvo_state_tests tarnuvo_files_tests tarnuvo_receive_tests tarnuvo_runtime_tests \
  tarnuvo_ffi_tests tarnuvo_ffi_fuzz_replay_tests tarnuvo_ffi_c_host tarnuvo_relay_tests \
  tarnuvo_ui_port_hub_tests tarnuvo_host_clipboard_tests \
  tarnuvo_screenshot_tests tarnuvo_screenshot_x11_tests tarnuvo_screenshot_bridge_tests \
  tarnuvo_screenshot_x_tests tarnuvo_screenshot_overlay_tests tarnuvo_screenshot_overlay_x_tests \
  tarnuvo_screenshot_two_head_tests
tsan: setup
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNUVO_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@build/tsan/engine/async/tarnuvo_async_tests --gtest_brief=1
	@build/tsan/engine/state/tarnuvo_state_tests --gtest_brief=1
	@build/tsan/engine/files/tarnuvo_files_tests --gtest_brief=1 --gtest_filter='PartFileTest.CheckpointRacing*'
	@build/tsan/engine/receive/tarnuvo_receive_tests --gtest_brief=1 --gtest_filter='PayloadTest.*'
	@cd build/tsan && ctest -L runtime -j $(JOBS) --output-on-failure --no-tests=error
	@build/tsan/engine/ffi/tarnuvo_ffi_tests --gtest_brief=1 --gtest_filter='-EngineStop.*'
	@build/tsan/engine/ffi/tarnuvo_ffi_tests --gtest_brief=1 --gtest_filter='EngineStop.*'
	@build/tsan/engine/ffi/tarnuvo_ffi_fuzz_replay_tests --gtest_brief=1
	@build/tsan/engine/ffi/tarnuvo_ffi_c_host build/tsan/engine/ffi/libtarnuvo_ffi.so
	@build/tsan/engine/relay/tarnuvo_relay_tests --gtest_brief=1
	@build/tsan/engine/relay/tarnuvo_relay_tests --gtest_brief=1 --gtest_filter='*Concurrent*' --gtest_repeat=20
	@build/tsan/ui/core/engine/tarnuvo_ui_port_hub_tests --gtest_brief=1
	@QT_QPA_PLATFORM=offscreen build/tsan/host/clipboard/tarnuvo_host_clipboard_tests --gtest_brief=1
	@QT_QPA_PLATFORM=offscreen build/tsan/host/screenshot/tests/tarnuvo_screenshot_bridge_tests --gtest_brief=1
	@cd build/tsan && TSAN_OPTIONS=ignore_noninstrumented_modules=1 \
	  ctest -L screenshot -j $(JOBS) --output-on-failure --no-tests=error

# The fuzz tree: clang 16 with libFuzzer, every library instrumented and under
# AddressSanitizer and UndefinedBehaviorSanitizer (cmake/tarnuvo.cmake).
# `make fuzz` runs every target for FUZZ_SECONDS on a copy of its corpus,
# FUZZ_JOBS (default 3) at once, prints a table and fails on any crash, leak
# or timeout; FUZZ_TARGETS="<name> ..." runs some. `make fuzz-merge` adds the
# fewest of the last run's finds that reach new code to the committed corpora.
build-fuzz: setup
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DTARNUVO_FUZZ=ON -DTARNUVO_TESTS=OFF -DTARNUVO_BENCH=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target tarnuvo_fuzz_targets

fuzz: build-fuzz
	@scripts/fuzz run $(FUZZ_DIR) $(FUZZ_SECONDS)

fuzz-merge: build-fuzz
	@scripts/fuzz merge $(FUZZ_DIR)

# Every UI and desktop test, its screens saved to docs/screenshots for review
# (a plain test run keeps them in the build tree: some screens differ by a
# frame of an animation from run to run).
screenshots: build-test
	@cd $(TEST_DIR) && TARNUVO_SCREENSHOT_DIR=$(CURDIR)/docs/screenshots \
	  ctest -L 'ui-app|ui-features|ui-core|host|screenshot' -j $(TEST_JOBS) --output-on-failure

clean:
	rm -rf build
