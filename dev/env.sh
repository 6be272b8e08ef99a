# The CPython 3.14 development environment: made once, then entered by dev/run.
#
# Sourced, not run. Two flavours:
#   host: this machine's python3.14 has its headers; a venv beside it suffices.
#   root: otherwise a Debian sid root made with debootstrap, entered through
#         chroot inside a private mount namespace, so every mount it needs is
#         gone when the command ends, however it ends.
# Either lives in a cache folder outside the clone, keyed by a hash of this
# recipe, so a changed recipe builds a new environment and an unchanged one
# is reused in seconds.

PT_DEV=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PT_PROJECT=$(dirname "$PT_DEV")
PT_CACHE=${PATHTRIE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pathtrie}

# Debian packages of the root. python3.13 proves that the module refuses any
# interpreter but 3.14; clang with its runtime brings libFuzzer, and llvm its
# llvm-symbolizer, without which a sanitizer's report (a fuzz crash's) gives
# its frames as bare addresses; the debug interpreter counts references for
# the leak check; git tells the package tests which files are tracked; mawk
# is a peer of the command's benchmark; valgrind's cachegrind counts what an
# insert costs per step.
PT_DEBIAN_PACKAGES=python3.14,python3.14-dev,python3.14-venv,python3.14-dbg,python3.13,g++,cmake,ninja-build,clang,libclang-rt-dev,llvm,ca-certificates,procps,findutils,git,mawk,valgrind

pt_log() { printf 'dev: %s\n' "$*" >&2; }
pt_die() { pt_log "$*"; exit 1; }

pt_recipe_hash() {
    { cat "$PT_DEV/env.sh" "$PT_DEV/requirements.txt"; pt_flavour; } | sha256sum | cut -c1-16
}

pt_host_python_usable() {
    command -v python3.14 >/dev/null 2>&1 &&
        python3.14 -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null
}

pt_flavour() {
    if [ "${PATHTRIE_ENV:-}" = root ] || ! pt_host_python_usable; then echo root; else echo host; fi
}

# Sets PT_ENV_DIR (the cached environment) and PT_FLAVOUR.
pt_env_locate() {
    PT_FLAVOUR=$(pt_flavour)
    PT_ENV_DIR="$PT_CACHE/env-$PT_FLAVOUR-$(pt_recipe_hash)"
}

# The Debian archive debootstrap reads from: PATHTRIE_DEBIAN_MIRROR if set,
# else the first one this machine's apt sources name. There is no default, so
# a root is never made from an archive nobody chose.
pt_debian_mirror() {
    local uri=${PATHTRIE_DEBIAN_MIRROR:-}
    [ -n "$uri" ] || uri=$(grep -h -o -E '^URIs:[[:space:]]*[^[:space:]]+' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '{print $2}' | grep -v -- '-security' | head -n 1)
    [ -n "$uri" ] || uri=$(grep -h -o -E '^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+' /etc/apt/sources.list 2>/dev/null |
        awk '{print $NF}' | grep -v -- '-security' | head -n 1)
    [ -n "$uri" ] || pt_die "no Debian archive to make the root from: this machine's apt sources name none; set PATHTRIE_DEBIAN_MIRROR to the address of a Debian archive that carries sid"
    echo "$uri"
}

pt_need_root_user() {
    [ "$(id -u)" = 0 ] || pt_die "making or entering the Debian root needs root (chroot, mount); run as root or install python3.14 with its headers"
}

# Refuse an environment whose pybind11 is not the 3.0 series: its internals
# version decides which other modules share our type registry.
pt_check_pybind11() {
    "$@" -c 'import pybind11, sys
v = pybind11.version_info
sys.exit(0 if v[:2] == (3, 0) else "pybind11 %s found, 3.0.x required" % pybind11.__version__)'
}

pt_build_host_env() {
    local tmp="$PT_ENV_DIR.tmp"
    rm -rf "$tmp"
    python3.14 -m venv "$tmp/venv"
    "$tmp/venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$PT_DEV/requirements.txt"
    pt_check_pybind11 "$tmp/venv/bin/python"
    mv "$tmp" "$PT_ENV_DIR"
}

pt_build_root_env() {
    pt_need_root_user
    local tmp="$PT_ENV_DIR.tmp" root
    root="$tmp/root"
    rm -rf "$tmp"
    mkdir -p "$tmp"
    if ! command -v debootstrap >/dev/null 2>&1; then
        pt_log "installing debootstrap"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null ||
            pt_die "could not install debootstrap"
    fi
    local mirror
    mirror=$(pt_debian_mirror) || exit 1
    pt_log "debootstrap sid from $mirror into $root (a minute or two)"
    unshare -m --propagation private \
        debootstrap --variant=minbase --include="$PT_DEBIAN_PACKAGES" sid "$root" "$mirror" \
        >"$tmp/debootstrap.log" 2>&1 || { tail -n 30 "$tmp/debootstrap.log" >&2; pt_die "debootstrap failed (log: $tmp/debootstrap.log)"; }

    # Name resolution and the trust store of this machine, so that pip inside
    # reaches the package index exactly as pip outside does.
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
        cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/outside-ca-certificates.crt"
        printf '[global]\ncert = /etc/ssl/certs/outside-ca-certificates.crt\n' >"$root/etc/pip.conf"
    fi
    printf 'APT::Get::Check-Valid-Until "false";\nAcquire::Check-Valid-Until "false";\n' \
        >"$root/etc/apt/apt.conf.d/99pathtrie-expired-release"

    cp "$PT_DEV/requirements.txt" "$root/requirements.txt"
    local py=(pt_chroot "$root" /opt/venv/bin/python)
    pt_chroot "$root" python3.14 -m venv /opt/venv
    pt_install_requirements_root "$root" || pt_die "could not install the Python packages"
    pt_check_pybind11 "${py[@]}" || pt_die "wrong pybind11 in the environment"
    mv "$tmp" "$PT_ENV_DIR"
}

# Installs requirements.txt into the root's venv, reaching the package index
# from inside when it can; otherwise the wheels are fetched out here and
# installed from that folder. Never from anywhere else: Debian's pybind11 is
# the wrong series.
pt_install_requirements_root() {
    local root="$1"
    if pt_chroot "$root" /opt/venv/bin/python -m pip install --quiet --disable-pip-version-check \
        -r /requirements.txt; then
        return 0
    fi
    pt_log "package index not reachable from inside the root; fetching wheels outside"
    local host_pip
    host_pip=$(command -v pip3 || command -v pip) || return 1
    rm -rf "$root/wheels" && mkdir -p "$root/wheels"
    "$host_pip" download --quiet --only-binary=:all: --python-version 3.14 --implementation cp \
        --abi cp314 --platform "manylinux_2_28_$(uname -m)" --platform "manylinux_2_17_$(uname -m)" \
        -d "$root/wheels" -r "$PT_DEV/requirements.txt" || return 1
    pt_chroot "$root" /opt/venv/bin/python -m pip install --quiet --disable-pip-version-check \
        --no-index --find-links /wheels -r /requirements.txt
}

# Runs a command inside the root with /proc, /dev and the project mounted in a
# private mount namespace: the mounts vanish with the namespace. Leading
# NAME=value arguments become the command's environment (env(1) style).
pt_chroot() {
    local root="$1"; shift
    unshare -m --propagation private /bin/bash -c '
        set -e
        root=$1; project=$2; shift 2
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mkdir -p "$root$project"
        mount --bind "$project" "$root$project"
        exec chroot "$root" /usr/bin/env -i \
            HOME=/root PATH=/opt/venv/bin:/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
            VIRTUAL_ENV=/opt/venv "$@"
    ' pt-chroot "$root" "$PT_PROJECT" "$@"
}

# The caller's variables that matter inside: terminal, CI, and the knobs of
# the project's own tools. The rest of this machine's environment stays out.
pt_passed_env() {
    local name
    for name in $(compgen -e); do
        case "$name" in
            TERM|CI|COLUMNS|NO_COLOR|FORCE_COLOR|PATHTRIE_*|PYTEST_*|HYPOTHESIS_*|ASAN_*|UBSAN_*|LSAN_*)
                printf '%s=%s\0' "$name" "${!name}" ;;
        esac
    done
}

# Runs a command in the located environment, from the project root.
pt_env_exec() {
    local passed=()
    mapfile -d '' passed < <(pt_passed_env)
    if [ "$PT_FLAVOUR" = host ]; then
        cd "$PT_PROJECT"
        exec env "${passed[@]}" VIRTUAL_ENV="$PT_ENV_DIR/venv" PATH="$PT_ENV_DIR/venv/bin:$PATH" "$@"
    fi
    pt_need_root_user
    cd "$PT_PROJECT"
    pt_chroot "$PT_ENV_DIR/root" "${passed[@]}" /bin/bash -c 'cd "$0" && exec "$@"' "$PT_PROJECT" "$@"
}

# Builds the environment unless it exists, one builder at a time.
pt_env_ensure() {
    pt_env_locate
    [ -d "$PT_ENV_DIR" ] && return 0
    mkdir -p "$PT_CACHE"
    exec 9>"$PT_CACHE/.lock"
    flock 9
    if [ ! -d "$PT_ENV_DIR" ]; then
        local started=$SECONDS
        pt_log "building the $PT_FLAVOUR environment in $PT_ENV_DIR"
        if [ "$PT_FLAVOUR" = host ]; then pt_build_host_env; else pt_build_root_env; fi
        pt_log "environment ready in $((SECONDS - started)) s"
    fi
    flock -u 9
}
