# Build and check Brevanto on Debian 12, as root (see tools/setup.sh).
#   make setup       Debian packages and the virtualenvs
#   make build       build the extension modules and install the package into .venv
#   make test        the test suite, against throwaway MariaDB and sshd servers: on Debian's CPython
#                    3.11, then on CPython 3.10 when the machine has one (tools/python310.sh)
#   make check-asan  the test suite against a build with AddressSanitizer and UBSan
#   make demo        examples/demo.py against throwaway MariaDB and sshd servers
#   make bench       bench/run.py against throwaway MariaDB and sshd
#   make clean       remove build directories
# Our own builds treat compiler warnings as errors; an install with plain pip does not.

SYSTEM_PYTHON := /usr/bin/python3
VENV := .venv
PYTHON := $(VENV)/bin/python
SERVICES := $(PYTHON) tools/services.py run
INSTALL := bin/pip install --no-build-isolation --no-deps --disable-pip-version-check -q
WERROR := --config-settings=setup-args=-Dwerror=true

# The CPython 3.10 to build and test with besides, or empty (BREVANTO_PYTHON310= runs without one).
PYTHON310 := $(shell bash tools/python310.sh || echo '?')
ifeq ($(PYTHON310),?)
$(error BREVANTO_PYTHON310 names no usable CPython 3.10)
endif
VENV310 := .venv310

# The sanitizer build: the modules are instrumented, the interpreter is not, so the sanitizer
# runtime (and the C++ runtime, whose exceptions it intercepts) is preloaded into it, and objects are
# allocated with malloc so that ASan watches them too.  Leak detection is off: the interpreter keeps
# much of what it allocates until exit, by design.  The servers run outside the sanitized processes.
ASAN_VENV := .venv-asan
ASAN_ENV := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc

.PHONY: setup build build310 test check-asan demo bench clean

setup:
	bash tools/setup.sh

build: setup
	$(VENV)/$(INSTALL) $(WERROR) .

build310: setup
ifneq ($(PYTHON310),)
	$(VENV310)/$(INSTALL) $(WERROR) .
endif

test: build build310
	@echo "test: CPython 3.11 ($(SYSTEM_PYTHON))"
	$(VENV)/bin/pytest -q tests
ifeq ($(PYTHON310),)
	@echo "test: skipped CPython 3.10: no such interpreter on this machine (tools/python310.sh)"
else
	@echo "test: CPython 3.10 ($(PYTHON310)), without the SSH tunnel"
	$(VENV310)/bin/pytest -q tests --no-tunnel
endif

check-asan:
	bash tools/setup.sh --asan
	$(ASAN_VENV)/$(INSTALL) --config-settings=setup-args=--native-file=$(CURDIR)/tools/meson-asan.ini .
	$(SERVICES) --mariadb --sshd -- env $(ASAN_ENV) $(ASAN_VENV)/bin/pytest -q tests

demo: build
	$(SERVICES) --mariadb --sshd -- $(PYTHON) examples/demo.py

bench: build
	$(SERVICES) --mariadb --sshd -- $(PYTHON) bench/run.py

clean:
	rm -rf build .mesonpy-* dist
	find . -path './.venv*' -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +
