# Build, test and run veltar_core. Every target that needs system packages
# depends on `deps`, which installs whatever is missing (as root, via apt).

PYTHON ?= /usr/bin/python3
MESON_SETUP_ARGS ?=

# Each interpreter gets its own build folder and its own virtual environment
# (.venv-X.Y-HASH, HASH naming the interpreter's real path): `build` for
# Debian's /usr/bin/python3, otherwise build-pyX.Y-HASH. PYTHON_INFO is
# "X.Y HASH".
PYTHON_INFO := $(shell $(PYTHON) -c 'import hashlib, os, sys; \
  print("%d.%d" % sys.version_info[:2], hashlib.sha256(os.path.realpath(sys.executable).encode()).hexdigest()[:8])' 2>/dev/null)
ifeq ($(PYTHON),/usr/bin/python3)
BUILD ?= build
else
BUILD ?= build-py$(word 1,$(PYTHON_INFO))-$(word 2,$(PYTHON_INFO))
endif
CHECK_PYTHON = $(if $(PYTHON_INFO),,$(error $(PYTHON) does not run as a Python interpreter))

# The environment holds the build backend, the extras `test`, `dask` and
# `bench` and the `dev` tools of pyproject.toml, at the versions of
# constraints.txt, which also binds every pip that a build runs in isolation.
VENV ?= .venv-$(word 1,$(PYTHON_INFO))-$(word 2,$(PYTHON_INFO))
VENV_BIN := $(CURDIR)/$(VENV)/bin
VENV_PYTHON := $(VENV_BIN)/python
VENV_READY := $(VENV)/ready
CONSTRAINTS := $(CURDIR)/constraints.txt
export PIP_CONSTRAINT := $(CONSTRAINTS)
export PIP_BUILD_CONSTRAINT := $(CONSTRAINTS)
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PATH := $(VENV_BIN):$(PATH)
MESON := $(VENV_BIN)/meson
DEV_REQUIREMENTS = $(VENV_PYTHON) -c 'import tomllib; \
  p = tomllib.load(open("pyproject.toml", "rb")); \
  print(*p["build-system"]["requires"], *p["dependency-groups"]["dev"], \
        *(r for extra in ("test", "dask", "bench") for r in p["project"]["optional-dependencies"][extra]))'

# Tests that find a package missing fail, rather than skip, under CI.
ifneq ($(filter true 1 yes,$(CI)),)
export VELTAR_REQUIRE_DEPENDENCIES := 1
endif

# One clang, with the sanitizer runtime of the same release, per Debian
# release (from /etc/debian_version): the fuzzers build with it.
DEBIAN_RELEASE := $(shell cut -d. -f1 /etc/debian_version 2>/dev/null)
ifeq ($(DEBIAN_RELEASE),12)
CLANG_VERSION ?= 14
else
CLANG_VERSION ?= 19
endif

# The C++ libraries and compilers come from Debian; every Python package from
# PyPI into the virtual environments. ccache lets the build folders of several
# interpreters (and the isolated wheel builds) share the compiled engines.
APT_PACKAGES := g++ make pkg-config ccache python3-dev python3-venv \
	libpcre2-dev libvectorscan-dev libssl-dev libgtest-dev libbenchmark-dev \
	clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: format format-check all deps venv build test test-cpp test-python test-dask demo bench asan wheel-check dist fuzz \
	test-pythons python-floor-check clean distclean

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get -o DPkg::Lock::Timeout=600 update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $$missing; \
	fi

# Remade whenever the pins or the declared dependencies change; pip brings
# what is installed in line with the pins.
$(VENV_READY): constraints.txt pyproject.toml
	$(CHECK_PYTHON)
	[ -x $(VENV_PYTHON) ] || $(PYTHON) -m venv $(VENV)
	$(VENV_PYTHON) -m pip install -q --upgrade pip
	$(VENV_PYTHON) -m pip install -q --upgrade $$($(DEV_REQUIREMENTS))
	touch $@

venv: $(VENV_READY)

# A build folder remembers its interpreter, and is never used for another.
$(BUILD)/build.ninja: | $(VENV_READY)
	$(CHECK_PYTHON)
	$(MESON) setup $(BUILD) -Dpython=$(PYTHON) $(MESON_SETUP_ARGS)
	$(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))' > $(BUILD)/python-interpreter

# A folder configured by another Meson (Debian's, before the environments)
# is configured again from scratch.
build: $(VENV_READY) $(BUILD)/build.ninja
	@configured=$$(cat $(BUILD)/python-interpreter 2>/dev/null || true); \
	wanted=$$($(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))'); \
	if [ -n "$$configured" ] && [ "$$configured" != "$$wanted" ]; then \
	  echo "$(BUILD) is configured for $$configured, not $$wanted: choose another BUILD or remove it" >&2; exit 1; \
	fi
	@$(VENV_PYTHON) -c 'import json, sys, mesonbuild.coredata; \
	  sys.exit(json.load(open(sys.argv[1]))["meson_version"]["full"] != mesonbuild.coredata.version)' \
	  $(BUILD)/meson-info/meson-info.json || $(MESON) setup --wipe $(BUILD) -Dpython=$(PYTHON) $(MESON_SETUP_ARGS)
	$(MESON) compile -C $(BUILD)

# CPP_TESTS=binding runs only the test that embeds the interpreter, the one
# C++ test that depends on it (the others are the same for every interpreter).
CPP_TESTS ?=
test-cpp: build
	$(MESON) test -C $(BUILD) --print-errorlogs $(addprefix --suite ,$(CPP_TESTS))

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VENV_PYTHON) -m pytest -q -rs tests/python

test-dask: build
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR) $(VENV_PYTHON) -m pytest -q -rs tests/dask

test: deps
	$(MAKE) test-cpp
	$(MAKE) test-python
	$(MAKE) test-dask

demo: deps
	$(MAKE) build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VENV_PYTHON) examples/demo.py

bench: deps
	$(MAKE) build
	$(MESON) configure $(BUILD) -Dbenchmarks=true
	$(MESON) compile -C $(BUILD)
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VENV_PYTHON) bench/run.py

# Sanitizer build: ASan + UBSan. The C++ unit tests run with leak detection;
# the Python suite runs with the runtime preloaded and leak detection off,
# since the interpreter itself does not free everything at exit.
ASAN_BUILD ?= $(BUILD)-asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SANITIZER_SCALE ?= 0.1

$(ASAN_BUILD)/build.ninja: | $(VENV_READY)
	$(MESON) setup $(ASAN_BUILD) -Dpython=$(PYTHON) -Dbuildtype=debugoptimized -Db_lundef=false \
	  -Dcpp_args="$(ASAN_FLAGS)" -Dcpp_link_args="$(ASAN_FLAGS)"

asan: deps
	$(MAKE) $(ASAN_BUILD)/build.ninja
	$(MESON) compile -C $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(MESON) test -C $(ASAN_BUILD) --print-errorlogs
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  VELTAR_SANITIZER=1 VELTAR_TEST_SCALE=$(SANITIZER_SCALE) PYTHONPATH=$(CURDIR)/$(ASAN_BUILD) \
	  $(VENV_PYTHON) -m pytest -q -rs -p no:cacheprovider tests/python

# Packages the module as a user gets it: `python -m build` makes the sdist
# and, from it, the wheel, both with the backend from PyPI in an isolated
# environment; auditwheel repairs the wheel (bundling the shared libraries it
# needs). The repaired wheel, with its extras, goes into a fresh virtual
# environment, and both Python suites run against that installed package from
# a folder where no build folder is on the path. The sdist is installed into
# another fresh environment the way pip installs it, building in isolation.
# The installed package runs the whole Python suite, its long loops (leaks,
# threads, hostile inputs), which `make test` runs at full length on the same
# code, at WHEEL_TEST_SCALE; and of the Dask suite, the tests of what the
# wheel installs (WHEEL_DASK_TESTS; `WHEEL_DASK_TESTS=` runs it all).
WHEEL_DIR ?= $(BUILD)-wheel
WHEEL_TEST_SCALE ?= 0.25
WHEEL_DASK_TESTS ?= test_packaging.py test_cli.py

wheel-check: deps
	$(MAKE) venv
	rm -rf $(WHEEL_DIR)
	$(VENV_PYTHON) -m build --outdir $(WHEEL_DIR)/dist .
	auditwheel repair --wheel-dir $(WHEEL_DIR)/wheelhouse $(WHEEL_DIR)/dist/*.whl
	auditwheel show $(WHEEL_DIR)/wheelhouse/*.whl
	$(PYTHON) -m venv $(WHEEL_DIR)/venv
	$(WHEEL_DIR)/venv/bin/python -m pip install -q --upgrade pip
	wheel=$$(ls $(WHEEL_DIR)/wheelhouse/*.whl) && $(WHEEL_DIR)/venv/bin/python -m pip install -q "$$wheel[test,dask]"
	cd $(WHEEL_DIR) && venv/bin/veltar-dask --help > /dev/null && venv/bin/python -m veltar_dask --help > /dev/null
	cd $(WHEEL_DIR) && VELTAR_INSTALLED_IN=$(CURDIR)/$(WHEEL_DIR)/venv VELTAR_TEST_SCALE=$(WHEEL_TEST_SCALE) \
	  venv/bin/python -m pytest -q -rs -p no:cacheprovider $(CURDIR)/tests/python
	cd $(WHEEL_DIR) && VELTAR_INSTALLED_IN=$(CURDIR)/$(WHEEL_DIR)/venv \
	  venv/bin/python -m pytest -q -rs -p no:cacheprovider $(or $(addprefix $(CURDIR)/tests/dask/,$(WHEEL_DASK_TESTS)),$(CURDIR)/tests/dask)
	$(PYTHON) -m venv $(WHEEL_DIR)/sdist-venv
	$(WHEEL_DIR)/sdist-venv/bin/python -m pip install -q --upgrade pip
	$(WHEEL_DIR)/sdist-venv/bin/python -m pip install -q $(WHEEL_DIR)/dist/*.tar.gz
	cd $(WHEEL_DIR) && sdist-venv/bin/python -c "import veltar_core, veltar_stream, pathlib; \
	  assert pathlib.Path(veltar_core.__file__).is_relative_to(pathlib.Path('sdist-venv').resolve()), veltar_core.__file__; \
	  assert veltar_core.TamoPiiScanner().redact('ip 10.0.0.1').redacted_text == 'ip [IP_REDACTED]'; \
	  assert ''.join(veltar_stream.redact_stream(['ip 10.0.', '0.1'])) == 'ip [IP_REDACTED]'; \
	  print('the sdist builds, installs and imports:', veltar_core.version())"

# What a user installs, in DIST_DIR: the sdist and the wheel of PYTHON,
# repaired by auditwheel.
DIST_DIR ?= dist

dist: deps
	$(MAKE) venv
	rm -rf $(DIST_DIR)
	$(VENV_PYTHON) -m build --outdir $(DIST_DIR)/unrepaired .
	auditwheel repair --wheel-dir $(DIST_DIR) $(DIST_DIR)/unrepaired/*.whl
	mv $(DIST_DIR)/unrepaired/*.tar.gz $(DIST_DIR)/
	rm -rf $(DIST_DIR)/unrepaired
	@ls $(DIST_DIR)

# libFuzzer harnesses (fuzz/), built with clang, ASan and UBSan; each runs
# FUZZ_SECONDS seconds and any crash or broken property fails the target.
FUZZ_SECONDS ?= 30

fuzz: deps
	$(MAKE) venv
	CXX=clang++-$(CLANG_VERSION) MESON=$(MESON) PYTHON=$(PYTHON) fuzz/run.sh $(FUZZ_SECONDS)

# The suites on every CPython the module supports: Debian's own and pyenv's
# (under `pyenv root`). A bare X.Y names pyenv's newest X.Y.*; an interpreter
# that is not there fails the target. The first of PYTHONS runs every C++
# test; the others run only the one that embeds their interpreter. Each of
# WHEEL_PYTHONS gets its wheel built, repaired and tested. Then an
# interpreter older than 3.11 must be refused when the build is configured.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PYTHONS ?= /usr/bin/python3 3.11 3.12 3.13
WHEEL_PYTHONS ?= 3.11 3.12 3.13
OLD_PYTHON ?= 3.10
find_python = case $(1) in */*) echo $(1) ;; \
  *) ls -d $(PYENV_ROOT)/versions/$(1).*/bin/python$(1) 2>/dev/null | sort -V | tail -n 1 ;; esac

test-pythons: deps
	@for p in $(PYTHONS) $(WHEEL_PYTHONS) $(OLD_PYTHON); do \
	  py=$$($(call find_python,$$p)); \
	  [ -n "$$py" ] && [ -x "$$py" ] || { echo "test-pythons: no CPython $$p (looked in $(PYENV_ROOT)/versions)" >&2; exit 1; }; \
	done
	@set -e; cpp=; for p in $(PYTHONS); do \
	  py=$$($(call find_python,$$p)); \
	  echo "=== make test with $$py ($$(date +%T))"; \
	  $(MAKE) --no-print-directory test PYTHON=$$py CPP_TESTS=$$cpp; \
	  cpp=binding; \
	done
	@set -e; for p in $(WHEEL_PYTHONS); do \
	  py=$$($(call find_python,$$p)); \
	  echo "=== make wheel-check with $$py ($$(date +%T))"; \
	  $(MAKE) --no-print-directory wheel-check PYTHON=$$py; \
	done
	$(MAKE) --no-print-directory venv
	$(MAKE) --no-print-directory python-floor-check PYTHON=$$($(call find_python,$(OLD_PYTHON))) FLOOR_MESON=$(MESON)

# Configuring for PYTHON, older than 3.11, must stop with the refusal;
# FLOOR_MESON is a Meson from a supported interpreter's environment.
FLOOR_BUILD := $(BUILD)-floor
FLOOR_MESON ?= $(MESON)

python-floor-check:
	$(CHECK_PYTHON)
	@rm -rf $(FLOOR_BUILD)
	@if out=$$($(FLOOR_MESON) setup $(FLOOR_BUILD) -Dpython=$(PYTHON) 2>&1); then \
	  rm -rf $(FLOOR_BUILD); echo "the build was configured for $(PYTHON)" >&2; exit 1; \
	fi; \
	rm -rf $(FLOOR_BUILD); \
	echo "$$out" | grep "ERROR: .*veltar_core needs CPython 3.11 or later" || { echo "$$out" >&2; exit 1; }

# Every hand-written C++ file in the layout of .clang-format, by the
# clang-format pinned in constraints.txt (the same on every Debian release);
# the generated Unicode tables keep their generator's layout.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h' | grep -v '^src/unicode/unicode_tables\.cc$$')

format: deps
	$(MAKE) venv
	$(VENV_BIN)/clang-format -i $(FORMAT_FILES)

format-check: deps
	$(MAKE) venv
	$(VENV_BIN)/clang-format --dry-run -Werror $(FORMAT_FILES)
	@echo "$(words $(FORMAT_FILES)) C++ files are formatted by clang-format $$($(VENV_BIN)/clang-format --version | grep -o '[0-9][0-9.]*' | head -n 1)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WHEEL_DIR) build build-py* build-asan build-wheel build-fuzz build-tools

# Also the virtual environments.
distclean: clean
	rm -rf .venv-*
