# The interpreter the modules are built for. Debian's own (the default) gets the whole build
# in build/; another (make build PY=/path/to/python3.x) gets its modules in build/py3.x.
SITE_PY := /usr/bin/python3
PY      := $(SITE_PY)
# Compile and test jobs at a time: all the machine's cores unless given.
JOBS    ?= $(shell nproc)
# More interpreters for the Python suites of `make test`: "auto" (pyenv's 3.8 to 3.13) or
# paths; REQUIRE_PYTHONS names versions that must be among them.
PYTHONS ?= auto
REQUIRE_PYTHONS ?=
# WERROR=1 makes compiler warnings errors (CI's run); a user's build only shows them. The
# two settings build in folders of their own (build/ and build-werror/), so that switching
# between them rebuilds neither.
WERROR ?= 0
ifeq ($(filter-out 0,$(WERROR)),)
BUILD_ROOT := build
WERROR_PRESET :=
else
BUILD_ROOT := build-werror
WERROR_PRESET := -werror
endif
# Rounds of the hostile sweep (tests/python/test_hostile.py): 1 unless given; make refcheck
# runs 12.
refcheck: export HOSTILE_ROUNDS ?= 12
# Rounds of the memory sweep (tests/python/test_nomemory.py): up to 36 failed allocations
# of each call per round; 1 unless given, make refcheck runs 10, 0 fails every one.
refcheck: export NOMEMORY_ROUNDS ?= 10

# The configure commands are CMake's presets (CMakePresets.json): default or werror for
# Debian's interpreter, modules or modules-werror for another; what varies from run to run
# (the interpreters, another's folder) is given on top.
ifeq ($(PY),$(SITE_PY))
BUILD        := $(BUILD_ROOT)
PRESET       := $(if $(WERROR_PRESET),werror,default)
BUILD_FLAGS  := -DKELVORA_PYTHONS="$(PYTHONS)" -DKELVORA_REQUIRE_PYTHONS="$(REQUIRE_PYTHONS)"
RUN_PATH     := $(BUILD)/python:tests
else
PYVER        := $(shell $(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
BUILD        := $(BUILD_ROOT)/py$(PYVER)
PRESET       := modules$(WERROR_PRESET)
BUILD_FLAGS  := -B $(BUILD)
RUN_PATH     := $(BUILD)/python:tests:$(BUILD)/sitelinks
endif

.PHONY: all deps configure build test demo bench install memcheck refcheck format clean

all: build

deps:
	@./tools/deps.sh

CONFIGURE := cmake --preset $(PRESET) -DPython3_EXECUTABLE=$(PY) -DKELVORA_SITE_PYTHON=$(SITE_PY) \
  $(BUILD_FLAGS)
# Builds everything; the other interpreters' builds, nested in this one, take their JOBS
# from the environment (a cmake --build without -j reads CMAKE_BUILD_PARALLEL_LEVEL).
BUILD_ALL = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --build $(BUILD) -j $(JOBS)
# Runs a command quietly: its whole output shows only when it fails.
QUIET := ./tools/quiet.sh

configure: deps
	@$(CONFIGURE) >/dev/null

build: configure
	@$(BUILD_ALL)

# The configure step writes the interpreters the Python suites run on to suites.txt.
test: configure
ifneq ($(PY),$(SITE_PY))
	$(error make test runs on $(SITE_PY); name more interpreters with PYTHONS=...)
endif
	@cat $(BUILD)/suites.txt
	@$(BUILD_ALL)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo needs the importable package alone (no tests, no other interpreter's build), in
# the same folder as make build and make test, which go on from there.
demo: deps
	@$(QUIET) $(CONFIGURE)
	@$(QUIET) cmake --build $(BUILD) -j $(JOBS) --target package
	@PYTHONPATH=$(RUN_PATH) $(PY) examples/demo.py

# The benchmarks need the package alone, built as quietly as for the demo.
bench: deps
	@$(QUIET) $(CONFIGURE)
	@$(QUIET) cmake --build $(BUILD) -j $(JOBS) --target package
	@PYTHONPATH=$(RUN_PATH) $(PY) bench/run.py

# What a host package ships, for the interpreter of the build (PY=... names another): the
# seven modules, with P7B/ and cError.h beside the certificate module, in the package tree
# under PREFIX (PREFIX/kelvora/...).
PREFIX ?=
install: deps
ifeq ($(strip $(PREFIX)),)
	$(error make install needs PREFIX=DIR, the folder to put the package tree in)
endif
	@$(QUIET) $(CONFIGURE)
	@$(QUIET) cmake --build $(BUILD) -j $(JOBS) --target package
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Formats every C++ file of the project with clang-format (.clang-format); make test checks it.
format:
	@./tools/deps.sh clang-format
	@./tools/format.sh

# Every suite (the signing library's C++ suites, the seven modules' Python suites) built
# with AddressSanitizer and UndefinedBehaviorSanitizer in a folder of their own. The
# Python suites run on Debian's interpreter with g++'s AddressSanitizer runtime preloaded
# (tests/CMakeLists.txt); LeakSanitizer watches the C++ suites only. Every report goes to
# a file of its own under sanitizer-reports/, whichever process (a suite's child included)
# makes it and whatever becomes of that process: any file there fails the run and is shown.
# A report ends its process with abort(), never with an exit status a test expects.
# The memcheck preset's folder; the runtime's path is given on top.
ASAN_BUILD   := build-asan
ASAN_RUNTIME  = $(shell g++ -print-file-name=libasan.so)
ASAN_REPORTS := $(CURDIR)/$(ASAN_BUILD)/sanitizer-reports
ASAN_RUN     := detect_leaks=1:abort_on_error=1:log_path=$(ASAN_REPORTS)/asan:suppressions=$(CURDIR)/tests/support/asan.supp
UBSAN_RUN    := print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$(ASAN_REPORTS)/ubsan

memcheck: deps
	@cmake --preset memcheck -DPython3_EXECUTABLE=$(SITE_PY) -DKELVORA_ASAN_RUNTIME=$(ASAN_RUNTIME) \
	  >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_RUN) UBSAN_OPTIONS=$(UBSAN_RUN) \
	  ctest --output-on-failure -j $(JOBS); rc=$$?; \
	  for f in $(ASAN_REPORTS)/*; do [ -e "$$f" ] || continue; rc=1; echo "== $$f"; cat "$$f"; done; \
	  exit $$rc

# The Python suites (ctest label python) on Debian's debug interpreter, in development
# mode, with the modules compiled for it (the refcheck preset, in its folder). The leak
# checks count the interpreter's total references there.
REF_BUILD := build-refcheck

refcheck: deps
	@./tools/deps.sh python3.11-dbg
	@cmake --preset refcheck >/dev/null
	@cat $(REF_BUILD)/suites.txt
	@cmake --build $(REF_BUILD) -j $(JOBS)
	@cd $(REF_BUILD) && PYTHONDEVMODE=1 ctest --output-on-failure -j $(JOBS) -L '^python$$'
	@# The debug interpreter asserts on its own out-of-memory paths, so the memory tests
	@# skip themselves there: their fuller run (label memory) is on Debian's release 3.11,
	@# in $(BUILD).
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target package
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '^python$$' -L '^memory$$'

# libFuzzer harnesses of the parsers of outside data (fuzz/), built with clang 14,
# AddressSanitizer and UndefinedBehaviorSanitizer in a folder of their own and run
# FUZZ_SECONDS each, FUZZ_JOBS at a time; a crash, leak or hang fails the run.
FUZZ_BUILD   := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 8

.PHONY: fuzz
fuzz: deps
	@./tools/deps.sh clang-14 libclang-rt-14-dev
	@FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) JOBS=$(JOBS) PY=$(SITE_PY) \
	  ./fuzz/run.sh

# Both settings' folders (PY=... names one interpreter's folder alone).
clean:
	rm -rf $(if $(PYVER),$(BUILD),build build-werror) $(ASAN_BUILD) $(REF_BUILD) $(FUZZ_BUILD)
