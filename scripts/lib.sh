# Shared by the scripts in this folder; sourced, not run.

banner() { printf '\n==== %s ====\n' "$*"; }

# Installs the Debian packages that are not installed yet (apt-get, as root or
# through sudo); does nothing when all are there. With BOAT_LIST_PACKAGES set
# to a file it only adds their names to that file: release_root (below) makes
# a root of another release out of what the scripts would install.
need_packages() {
    if [ -n "${BOAT_LIST_PACKAGES:-}" ]; then
        printf '%s\n' "$@" >>"$BOAT_LIST_PACKAGES"
        return 0
    fi
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# need_command COMMAND PACKAGE...: the packages, unless the command is there
# already (from elsewhere than Debian, as npm may be); a root being listed
# for gets them all the same.
need_command() {
    local command=$1
    shift
    if [ -n "${BOAT_LIST_PACKAGES:-}" ] || ! command -v "$command" >/dev/null; then
        need_packages "$@"
    fi
}

# The calling script's help: its comment lines that begin with "#>", without
# the marker.
print_help() {
    sed -n 's/^#> \{0,1\}//p' "$0"
}

# Prints the help and ends the script when the first argument is -h or --help.
help_if_asked() {
    case "${1:-}" in
    -h | --help)
        print_help
        exit 0
        ;;
    esac
}

# ---- Debian releases ---------------------------------------------------------

# The Debian release the scripts install for: BOAT_RELEASE when set (a root
# being listed for), else this machine's own (bookworm, trixie, ...).
debian_release() {
    if [ -n "${BOAT_RELEASE:-}" ]; then
        echo "$BOAT_RELEASE"
    else
        sed -n 's/^VERSION_CODENAME=//p' /etc/os-release
    fi
}

# Debian's major version of a release, for the packages' file names (~deb12).
debian_major() {
    case $1 in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *)
        echo "scripts: Debian release '$1' is not one of bookworm, trixie" >&2
        return 1
        ;;
    esac
}

# The clang a release's compilers are (clang-tidy, the sanitizer runtimes).
clang_major() {
    case $1 in
    bookworm) echo 14 ;;
    trixie) echo 19 ;;
    *) return 1 ;;
    esac
}

# release_root RELEASE: a Debian root of RELEASE holding every package that
# scripts/test, scripts/package and scripts/service-test install for it,
# made with mmdebstrap from the archive apt uses here (its first deb line)
# and kept in BOAT_ROOT_CACHE (default /var/cache/boat-controller) between
# runs. A root whose list of packages differs from the one the scripts give
# now is made afresh. Prints the root's path; the first run takes a few
# minutes, a later one none.
release_root() {
    local release=$1
    local cache=${BOAT_ROOT_CACHE:-/var/cache/boat-controller}
    local arch
    arch=$(dpkg --print-architecture)
    local root=$cache/$release-$arch
    local list
    list=$(mktemp)
    # The scripts' own lists, as each would install them in that release.
    local script
    for script in test package service-test; do
        BOAT_RELEASE=$release BOAT_LIST_PACKAGES=$list "scripts/$script" --list-packages >/dev/null ||
            {
                rm -f "$list"
                echo "scripts: scripts/$script --list-packages failed" >&2
                return 1
            }
    done
    # ca-certificates: npm's registry over TLS; netbase: /etc/hosts, without
    # which "localhost" is a question to the name server.
    printf '%s\n' apt ca-certificates netbase >>"$list"
    local packages
    packages=$(LC_ALL=C sort -u "$list" | tr '\n' ',' | sed 's/,$//')
    rm -f "$list"
    local mirror
    mirror=$(debian_mirror)
    local architectures=$arch
    case ,$packages, in *:arm64,*) [ "$arch" = arm64 ] || architectures=$arch,arm64 ;; esac
    local stamp="release=$release architectures=$architectures mirror=$mirror packages=$packages"
    mkdir -p "$cache"
    (
        # One maker at a time; a second run waits and then finds it made.
        flock 9
        if [ "$(cat "$root.stamp" 2>/dev/null)" = "$stamp" ] && [ -d "$root/usr" ]; then
            exit 0
        fi
        echo "scripts: making a $release root in $root (mmdebstrap, a few minutes)" >&2
        rm -rf "$root" "$root.stamp" "$root.new"
        need_packages mmdebstrap >&2
        # minbase: apt and dpkg and no more; no Recommends, as need_packages
        # installs here. mmdebstrap keeps the packages' services from starting
        # while it installs and takes its policy-rc.d away after.
        mmdebstrap --variant=minbase --architectures="$architectures" \
            --aptopt='APT::Install-Recommends "false"' --include="$packages" \
            "$release" "$root.new" "$mirror" >"$cache/$release-$arch.log" 2>&1 || {
            tail -n 30 "$cache/$release-$arch.log" >&2
            echo "scripts: mmdebstrap of $release failed; its log: $cache/$release-$arch.log" >&2
            rm -rf "$root.new"
            exit 1
        }
        mv "$root.new" "$root"
        echo "$stamp" >"$root.stamp"
    ) 9>"$cache/$release-$arch.lock" || return 1
    echo "$root"
}

# The archive this machine's apt takes Debian from (its sources' first one),
# so that a root of another release comes from the same place.
debian_mirror() {
    local uri
    uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -v security | head -n1)
    [ -n "$uri" ] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security | head -n1)
    echo "${uri:-http://deb.debian.org/debian}"
}

# in_root ROOT COMMAND...: runs the command in ROOT (chroot, in a mount
# namespace of its own, so that nothing mounted for it outlives it) with
# /proc, /sys, /dev (and with it /dev/pts, /dev/shm and /dev/fuse), a /run and
# a /tmp of its own, this machine's name servers and certificate authorities
# (npm's registry may be reached through a proxy that only this machine's
# trust knows), and the source tree at the same path as here. The network is this machine's: the tests' brokers listen
# on free loopback ports.
in_root() {
    local root=$1
    shift
    local source_dir
    source_dir=$(pwd)
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    unshare --mount --propagation private -- /bin/sh -c '
        set -e
        root=$1 source_dir=$2
        shift 2
        # The root a mount of its own: a test that makes a mount namespace of
        # its own changes the propagation of /, which must be a mount for it.
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
        mount -t tmpfs -o mode=0755 tmpfs "$root/run"
        mkdir -p "$root/run/lock"
        chmod 1777 "$root/run/lock"
        mkdir -p "$root/etc/ssl/certs"
        mount --bind -o ro /etc/ssl/certs "$root/etc/ssl/certs"
        # After the tmpfs mounts: a tree under /tmp goes on top of the new one.
        mkdir -p "$root$source_dir"
        mount --bind "$source_dir" "$root$source_dir"
        cd "$root$source_dir"
        exec chroot "$root" /usr/bin/env -C "$source_dir" "$@"
    ' in_root "$root" "$source_dir" "$@"
}
