#!/usr/bin/env bash
# Prepare a Debian 12 machine for building and testing Brevanto (run as root; safe to run again).
#  - installs the Debian packages below when any of them is missing;
#  - creates the virtualenv .venv on Debian's python3, seeing the system site packages
#    (PyMySQL, paramiko, pytest and meson-python come from Debian, not from an index);
#  - when the machine has a CPython 3.10 (tools/python310.sh), creates .venv310 on it, with copies
#    of the pure-Python Debian packages that building and testing need (all but the tunnel's
#    paramiko, whose compiled dependencies exist for Debian's interpreter only);
#  - with --asan, also the virtualenv .venv-asan for the sanitizer build (make check-asan).
# The servers that the tests need are not started here: tools/services.py runs throwaway ones.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

asan=false
for arg in "$@"; do
    case $arg in
        --asan) asan=true ;;
        *) echo "usage: $0 [--asan]" >&2; exit 2 ;;
    esac
done

PACKAGES=(
    # Python side and build
    python3 python3-venv python3-pymysql python3-paramiko python3-pytest
    python3-dev meson ninja-build python3-mesonpy g++ make
    # what pytest and meson-python need on CPython 3.10 besides (3.11 has them built in)
    python3-exceptiongroup python3-tomli
    # servers for the tests, the demo and the benchmarks (tools/services.py)
    mariadb-server mariadb-client openssh-server openssh-client passwd
    # the benchmarks' count of the client's instructions (bench/jsontree.py)
    valgrind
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

# new_venv DIR PYTHON [venv options]: the virtualenv DIR on PYTHON, made anew when it is missing or
# was made on another interpreter.
new_venv() {
    local dir=$1 python=$2
    shift 2
    local which='import sys; print(sys.base_prefix, sys.version)'
    if [[ ! -x $dir/bin/python || $("$dir/bin/python" -c "$which") != "$("$python" -c "$which")" ]]; then
        echo "setup: creating $dir ($python)"
        rm -rf "$dir"
        "$python" -m venv "$@" "$dir"
    fi
    # pytest is no package of the venv's own, so the venv has no pytest command: add one that runs
    # it on the venv's interpreter.
    if [[ ! -x $dir/bin/pytest ]]; then
        cat >"$dir/bin/pytest" <<EOF
#!$PWD/$dir/bin/python
import sys
from pytest import console_main
sys.exit(console_main())
EOF
        chmod 755 "$dir/bin/pytest"
    fi
}

new_venv .venv /usr/bin/python3 --system-site-packages
if $asan; then
    new_venv .venv-asan /usr/bin/python3 --system-site-packages
fi

# CPython 3.10 cannot load Debian's compiled modules, but the pure-Python packages below serve it as
# they are: copied into .venv310's site packages (so that 3.10 writes its byte code there, not into
# Debian's directories); the virtualenv is made afresh when their Debian versions change.
PURE_FOR_310=(
    python3-pytest python3-pluggy python3-iniconfig python3-packaging python3-attr
    python3-exceptiongroup python3-tomli python3-pymysql python3-mesonpy python3-pyproject-metadata
)
python310=$(bash tools/python310.sh)
if [[ -n $python310 ]]; then
    versions=$(dpkg-query -W -f='${Package} ${Version} ${Architecture}\n' "${PURE_FOR_310[@]}")
    if grep -v ' all$' <<<"$versions" >&2; then
        echo "setup: the packages above are not pure Python" >&2
        exit 1
    fi
    stamp=.venv310/debian-packages.txt
    if [[ -f $stamp && $(<"$stamp") != "$versions" ]]; then
        rm -rf .venv310
    fi
    new_venv .venv310 "$python310"
    if [[ ! -f $stamp ]]; then
        echo "setup: copying Debian's ${PURE_FOR_310[*]} into .venv310"
        site=$(.venv310/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
        # the top-level entries each package puts into Debian's dist-packages
        dpkg-query -L "${PURE_FOR_310[@]}" | grep -E '^/usr/lib/python3/dist-packages/[^/]+$' |
            while read -r entry; do
                cp -a "$entry" "$site/"
            done
        printf '%s\n' "$versions" >"$stamp"
    fi
fi
