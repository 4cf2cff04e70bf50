PY     := /usr/bin/python3
BUILD  := build
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build test demo bench clean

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

clean:
	rm -rf $(BUILD)
