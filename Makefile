# Build and check Brevanto on Debian 12, as root (see tools/setup.sh).
#   make setup   Debian packages and the virtualenv .venv
#   make build   build the extension modules and install the package into .venv
#   make test    the test suite, against throwaway MariaDB and sshd servers
#   make demo    examples/demo.py against throwaway MariaDB and sshd servers
#   make bench   bench/run.py against throwaway MariaDB and sshd
#   make clean   remove build directories

SYSTEM_PYTHON := /usr/bin/python3
VENV := .venv
PYTHON := $(VENV)/bin/python
SERVICES := $(PYTHON) tools/services.py run

.PHONY: setup build test demo bench clean

setup:
	bash tools/setup.sh

build: setup
	$(VENV)/bin/pip install --no-build-isolation --no-deps --disable-pip-version-check -q .

test: build
	$(VENV)/bin/pytest -q tests

demo: build
	$(SERVICES) --mariadb --sshd -- $(PYTHON) examples/demo.py

bench: build
	$(SERVICES) --mariadb --sshd -- $(PYTHON) bench/run.py

clean:
	rm -rf build .mesonpy-* dist
	find . -path ./.venv -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +
