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

.PHONY: setup run test build-test build-release bench tsan clean

setup:
	@scripts/setup

# The test tree builds what the tests run and the benchmarks, which are only
# compiled and linked there so they cannot rot; they run from the release
# tree (make bench).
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

run: build-release
	@scripts/run $(RELEASE_DIR)

bench: build-release
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The asynchronous toolkit's, the engine state's, the engine run's and the
# engine library bridge's and the relay's tests (with the C host that loads the library and
# the fuzz corpus replay), and the part-file checkpoint racing its commit,
# under ThreadSanitizer; a program with any report exits non-zero. The engine
# run's tests start an engine each, so they run one process per test.
TSAN_TARGETS = tarnuvo_async_tests tarnuvo_state_tests tarnuvo_files_tests tarnuvo_runtime_tests \
  tarnuvo_ffi_tests tarnuvo_ffi_fuzz_replay_tests tarnuvo_ffi_c_host tarnuvo_relay_tests
tsan: setup
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNUVO_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@build/tsan/engine/async/tarnuvo_async_tests --gtest_brief=1
	@build/tsan/engine/state/tarnuvo_state_tests --gtest_brief=1
	@build/tsan/engine/files/tarnuvo_files_tests --gtest_brief=1 --gtest_filter='PartFileTest.CheckpointRacing*'
	@cd build/tsan && ctest -L runtime -j $(JOBS) --output-on-failure --no-tests=error
	@build/tsan/engine/ffi/tarnuvo_ffi_tests --gtest_brief=1
	@build/tsan/engine/ffi/tarnuvo_ffi_fuzz_replay_tests --gtest_brief=1
	@build/tsan/engine/ffi/tarnuvo_ffi_c_host build/tsan/engine/ffi/libtarnuvo_ffi.so
	@build/tsan/engine/relay/tarnuvo_relay_tests --gtest_brief=1
	@build/tsan/engine/relay/tarnuvo_relay_tests --gtest_brief=1 --gtest_filter='*Concurrent*' --gtest_repeat=20

clean:
	rm -rf build
