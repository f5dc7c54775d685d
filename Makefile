# Build, test and run veltar_core. Every target that needs system packages
# depends on `deps`, which installs whatever is missing (as root, via apt).

PYTHON ?= /usr/bin/python3
MESON_SETUP_ARGS ?=

# Each interpreter gets its own build folder: `build` for Debian's
# /usr/bin/python3, otherwise one named after the interpreter's version and
# real path. PYTHON_INFO is "X.Y PATH-HASH DEBIAN", DEBIAN being 1 when the
# interpreter sees Debian's packages (Debian's own 3.11), else 0.
PYTHON_INFO := $(shell $(PYTHON) -c 'import hashlib, os, sys; \
  print("%d.%d" % sys.version_info[:2], hashlib.sha256(os.path.realpath(sys.executable).encode()).hexdigest()[:8], \
  int("/usr/lib/python3/dist-packages" in sys.path))' 2>/dev/null)
ifeq ($(PYTHON),/usr/bin/python3)
BUILD ?= build
else
BUILD ?= build-py$(word 1,$(PYTHON_INFO))-$(word 2,$(PYTHON_INFO))
endif
CHECK_PYTHON = $(if $(PYTHON_INFO),,$(error $(PYTHON) does not run as a Python interpreter))

# Any other interpreter (pyenv's 3.12 and 3.13) builds with the Meson of
# bookworm-backports and imports pytest, build and meson-python from copies of
# Debian's pure-Python packages; both live in PYTHON_TOOLS (see
# tools/python_tools.sh) and nowhere else.
PYTHON_TOOLS := $(CURDIR)/build-tools
ifeq ($(word 3,$(PYTHON_INFO)),0)
MESON := $(PYTHON_TOOLS)/bin/meson
TOOLS_READY := $(PYTHON_TOOLS)/ready
PYTHON_SITE := :$(PYTHON_TOOLS)/site-packages
PYTHON_ENV := PATH=$(PYTHON_TOOLS)/bin:$$PATH PYTHONPATH=$(PYTHON_TOOLS)/site-packages
# Debian's pytest 7.2 rewrites assertions with ast classes that 3.12 deprecates.
PYTEST_OPTIONS := -W ignore::DeprecationWarning:_pytest.assertion.rewrite
else
MESON := meson
TOOLS_READY :=
PYTHON_SITE :=
PYTHON_ENV :=
PYTEST_OPTIONS :=
endif

# patchelf: on Linux the wheel build (meson-python) refuses to start without it.
APT_PACKAGES := g++ make meson ninja-build pkg-config python3-mesonpy python3-dev \
	python3-pip python3-venv python3-pytest python3-numpy \
	libpcre2-dev libvectorscan-dev libssl-dev libgtest-dev libbenchmark-dev \
	python3-mypy python3-build python3-matplotlib clang libclang-rt-14-dev patchelf \
	python3-distributed clang-format

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: format format-check all deps build test test-cpp test-python test-dask demo bench asan wheel-check fuzz test-pythons \
	python-floor-check clean

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

$(PYTHON_TOOLS)/ready: tools/python_tools.sh | deps
	tools/python_tools.sh $(PYTHON_TOOLS)
	touch $@

# A build folder remembers its interpreter, and is never used for another.
$(BUILD)/build.ninja: | $(TOOLS_READY)
	$(CHECK_PYTHON)
	$(MESON) setup $(BUILD) -Dpython=$(PYTHON) $(MESON_SETUP_ARGS)
	$(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))' > $(BUILD)/python-interpreter

build: $(BUILD)/build.ninja
	@configured=$$(cat $(BUILD)/python-interpreter 2>/dev/null || true); \
	wanted=$$($(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))'); \
	if [ -n "$$configured" ] && [ "$$configured" != "$$wanted" ]; then \
	  echo "$(BUILD) is configured for $$configured, not $$wanted: choose another BUILD or remove it" >&2; exit 1; \
	fi
	$(MESON) compile -C $(BUILD)

test-cpp: build
	$(MESON) test -C $(BUILD) --print-errorlogs

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)$(PYTHON_SITE) $(PYTHON) -m pytest -q $(PYTEST_OPTIONS) tests/python

# veltar_dask on Dask distributed; skipped, with the reason, where Dask does
# not import.
test-dask: build
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)$(PYTHON_SITE) $(PYTHON) -m pytest -q -rs $(PYTEST_OPTIONS) tests/dask

test: deps
	$(MAKE) test-cpp
	$(MAKE) test-python
	$(MAKE) test-dask

demo: deps
	$(MAKE) build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) examples/demo.py

bench: deps
	$(MAKE) build
	$(MESON) configure $(BUILD) -Dbenchmarks=true
	$(MESON) compile -C $(BUILD)
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/run.py

# Sanitizer build: ASan + UBSan. The C++ unit tests run with leak detection;
# the Python suite runs with the runtime preloaded and leak detection off,
# since the interpreter itself does not free everything at exit.
ASAN_BUILD ?= $(BUILD)-asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SANITIZER_SCALE ?= 0.1

$(ASAN_BUILD)/build.ninja: | $(TOOLS_READY)
	$(MESON) setup $(ASAN_BUILD) -Dpython=$(PYTHON) -Dbuildtype=debugoptimized -Db_lundef=false \
	  -Dcpp_args="$(ASAN_FLAGS)" -Dcpp_link_args="$(ASAN_FLAGS)"

asan: deps $(ASAN_BUILD)/build.ninja
	$(MESON) compile -C $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(MESON) test -C $(ASAN_BUILD) --print-errorlogs
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  VELTAR_SANITIZER=1 VELTAR_TEST_SCALE=$(SANITIZER_SCALE) PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)$(PYTHON_SITE) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider $(PYTEST_OPTIONS) tests/python

# Builds the wheel as a user would and installs it into a fresh virtual
# environment, without network.
WHEEL_DIR ?= $(BUILD)-wheel

wheel-check: deps $(TOOLS_READY)
	$(CHECK_PYTHON)
	rm -rf $(WHEEL_DIR)
	$(PYTHON_ENV) $(PYTHON) -m build --no-isolation --wheel --outdir $(WHEEL_DIR)/dist .
	$(PYTHON) -m venv --system-site-packages $(WHEEL_DIR)/venv
	$(WHEEL_DIR)/venv/bin/pip install --no-index --no-deps $(WHEEL_DIR)/dist/*.whl
	cd $(WHEEL_DIR) && $(PYTHON_ENV) venv/bin/python -c "import veltar_core, pathlib; \
	  assert pathlib.Path(veltar_core.__file__).is_relative_to(pathlib.Path('venv').resolve()), veltar_core.__file__; \
	  assert veltar_core.TamoPiiScanner().redact('ip 10.0.0.1').redacted_text == 'ip [IP_REDACTED]'; \
	  stubs = pathlib.Path(veltar_core.__file__).parent / 'veltar_core-stubs' / '__init__.pyi'; \
	  assert stubs.is_file(), stubs; print('wheel installs and imports:', veltar_core.version())"
	cd $(WHEEL_DIR) && venv/bin/python -c "import veltar_stream, pathlib; \
	  package = pathlib.Path(veltar_stream.__file__).parent; \
	  assert package.is_relative_to(pathlib.Path('venv').resolve()), package; \
	  assert ''.join(veltar_stream.redact_stream(['ip 10.0.', '0.1'])) == 'ip [IP_REDACTED]'; \
	  assert (package / '_native.pyi').is_file() and (package / 'py.typed').is_file(), package; \
	  print('veltar_stream installs and imports:', veltar_stream.__version__)"
	cd $(WHEEL_DIR) && venv/bin/python -c "import veltar_dask, pathlib; \
	  package = pathlib.Path(veltar_dask.__file__).parent; \
	  assert package.is_relative_to(pathlib.Path('venv').resolve()), package; \
	  assert callable(veltar_dask.redact) and (package / '__main__.py').is_file(), package; \
	  assert (package / 'py.typed').is_file(), package; \
	  print('veltar_dask installs and imports')"

# libFuzzer harnesses (fuzz/), built with clang, ASan and UBSan; each runs
# FUZZ_SECONDS seconds and any crash or broken property fails the target.
FUZZ_SECONDS ?= 30

fuzz: deps
	fuzz/run.sh $(FUZZ_SECONDS)

# The suite and the wheel check on every CPython the module supports:
# Debian's own and pyenv's (under `pyenv root`). A bare X.Y names pyenv's
# newest X.Y.*; an interpreter that is not there fails the target. Then an
# interpreter older than 3.11 must be refused when the build is configured.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PYTHONS ?= /usr/bin/python3 3.12 3.13
OLD_PYTHON ?= 3.10
find_python = case $(1) in */*) echo $(1) ;; \
  *) ls -d $(PYENV_ROOT)/versions/$(1).*/bin/python$(1) 2>/dev/null | sort -V | tail -n 1 ;; esac

test-pythons: deps
	@for p in $(PYTHONS) $(OLD_PYTHON); do \
	  py=$$($(call find_python,$$p)); \
	  [ -n "$$py" ] && [ -x "$$py" ] || { echo "test-pythons: no CPython $$p (looked in $(PYENV_ROOT)/versions)" >&2; exit 1; }; \
	done
	@set -e; for p in $(PYTHONS); do \
	  py=$$($(call find_python,$$p)); \
	  echo "=== make test and make wheel-check with $$py"; \
	  $(MAKE) --no-print-directory test PYTHON=$$py; \
	  $(MAKE) --no-print-directory wheel-check PYTHON=$$py; \
	done
	$(MAKE) --no-print-directory python-floor-check PYTHON=$$($(call find_python,$(OLD_PYTHON)))

# Configuring for PYTHON, older than 3.11, must stop with the refusal.
FLOOR_BUILD := $(BUILD)-floor

python-floor-check: | $(TOOLS_READY)
	$(CHECK_PYTHON)
	@rm -rf $(FLOOR_BUILD)
	@if out=$$($(MESON) setup $(FLOOR_BUILD) -Dpython=$(PYTHON) 2>&1); then \
	  rm -rf $(FLOOR_BUILD); echo "the build was configured for $(PYTHON)" >&2; exit 1; \
	fi; \
	rm -rf $(FLOOR_BUILD); \
	echo "$$out" | grep "ERROR: .*veltar_core needs CPython 3.11 or later" || { echo "$$out" >&2; exit 1; }

# Every hand-written C++ file in the layout of .clang-format (clang-format 14,
# Debian's); the generated Unicode tables keep their generator's layout.
FORMAT_FILES = $(shell git ls-files '*.cc' '*.h' | grep -v '^src/unicode/unicode_tables\.cc$$')

format: deps
	clang-format -i $(FORMAT_FILES)

format-check: deps
	clang-format --dry-run -Werror $(FORMAT_FILES)
	@echo "$(words $(FORMAT_FILES)) C++ files are formatted"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WHEEL_DIR) build build-py* build-asan build-wheel build-fuzz build-tools
