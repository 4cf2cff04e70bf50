PY     := /usr/bin/python3
BUILD  := build
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build test demo bench memcheck clean

all: build

deps:
	@./tools/deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	@cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PY) >/dev/null

configure: deps $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@PYTHONPATH=$(BUILD)/python:tests $(PY) examples/demo.py

bench: build
	@PYTHONPATH=$(BUILD)/python:tests $(PY) bench/run.py

# The signing library's C++ suites built with AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer in a folder of their own; any report fails the run.
ASAN_BUILD := build-asan
SANITIZE   := -fsanitize=address,undefined -fno-omit-frame-pointer

memcheck: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target pki_tests
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -E '^py_'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
