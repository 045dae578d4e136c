#!/usr/bin/env bash
# Prints the CPython 3.10 interpreter that Brevanto is also built and tested with, or nothing when
# the machine has none (then `make test` runs on Debian's CPython 3.11 only).
#
# BREVANTO_PYTHON310, when set, decides instead of the search: the path of the interpreter, or
# empty for none.  Otherwise the first of these that runs as CPython 3.10 and has its C headers:
# pyenv's 3.10 versions (newest first), python3.10 in /usr/local/bin and /usr/bin.
set -euo pipefail

usable() {
    [[ -x $1 ]] && "$1" - <<'EOF' 2>/dev/null
import os, sys, sysconfig
ok = (sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 10)
      and os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
sys.exit(0 if ok else 1)
EOF
}

if [[ -v BREVANTO_PYTHON310 ]]; then
    if [[ -n $BREVANTO_PYTHON310 ]] && ! usable "$BREVANTO_PYTHON310"; then
        echo "python310: BREVANTO_PYTHON310=$BREVANTO_PYTHON310 is not a CPython 3.10 with its headers" >&2
        exit 1
    fi
    printf '%s\n' "$BREVANTO_PYTHON310"
    exit 0
fi

pyenv_root=${PYENV_ROOT:-${HOME:-/root}/.pyenv}
candidates=()
shopt -s nullglob
for dir in "$pyenv_root"/versions/3.10*; do candidates+=("$dir/bin/python3.10"); done
shopt -u nullglob
# newest pyenv version first (3.10.13 before 3.10.9)
if ((${#candidates[@]})); then
    mapfile -t candidates < <(printf '%s\n' "${candidates[@]}" | sort -rV)
fi
candidates+=(/usr/local/bin/python3.10 /usr/bin/python3.10)

for py in "${candidates[@]}"; do
    if usable "$py"; then
        printf '%s\n' "$py"
        exit 0
    fi
done
