#!/usr/bin/env bash
# Prepare a Debian 12 machine for building and testing Brevanto (run as root; safe to run again).
#  - installs the Debian packages below when any of them is missing;
#  - creates the virtualenv .venv on Debian's python3, seeing the system site packages
#    (PyMySQL, paramiko, pytest and meson-python come from Debian, not from an index).
# The servers that the tests need are not started here: tools/services.py runs throwaway ones.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

PACKAGES=(
    # Python side and build
    python3 python3-venv python3-pymysql python3-paramiko python3-pytest
    meson ninja-build python3-mesonpy g++ make
    # servers for the tests, the demo and the benchmarks (tools/services.py)
    mariadb-server mariadb-client openssh-server openssh-client passwd
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ $status == installed ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
    if ((EUID != 0)); then
        echo "setup: missing Debian packages (${missing[*]}); run this script as root" >&2
        exit 1
    fi
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # The packages' maintainer scripts must not start the system's own MariaDB and sshd (the
    # latter would listen on every address): deny service starts for the length of the install,
    # unless the machine already has a policy of its own.
    policy=/usr/sbin/policy-rc.d
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        trap 'rm -f "$policy"' EXIT
    fi
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi

venv=.venv
if [[ ! -x $venv/bin/python ]]; then
    echo "setup: creating $venv"
    rm -rf "$venv"
    /usr/bin/python3 -m venv --system-site-packages "$venv"
fi

# Debian's pytest is a system package, so the venv has no pytest command of its own: add one that
# runs it on the venv's interpreter.
if [[ ! -x $venv/bin/pytest ]]; then
    cat >"$venv/bin/pytest" <<EOF
#!$PWD/$venv/bin/python
import sys
from pytest import console_main
sys.exit(console_main())
EOF
    chmod 755 "$venv/bin/pytest"
fi
