# The two entry points of the project. Both install what is missing first.
#   make run   build and start Tarnuvo
#   make test  build with AddressSanitizer and UndefinedBehaviorSanitizer and
#              run every test through CTest
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release
CTEST_ARGS ?=

.PHONY: setup run test build-test build-release bench tsan clean

setup:
	@scripts/setup

build-test: setup
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNUVO_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	@cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_ARGS)

build-release: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNUVO_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build-release
	@scripts/run $(RELEASE_DIR)

bench: build-release
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The asynchronous toolkit's and the engine state's tests, and the part-file
# checkpoint racing its commit, under ThreadSanitizer.
tsan: setup
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNUVO_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target tarnuvo_async_tests tarnuvo_state_tests tarnuvo_files_tests
	@build/tsan/engine/async/tarnuvo_async_tests --gtest_brief=1
	@build/tsan/engine/state/tarnuvo_state_tests --gtest_brief=1
	@build/tsan/engine/files/tarnuvo_files_tests --gtest_brief=1 --gtest_filter='PartFileTest.CheckpointRacing*'

clean:
	rm -rf build
