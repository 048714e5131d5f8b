# Shared by the scripts in this folder; sourced, not run.

banner() { printf '\n==== %s ====\n' "$*"; }

# Installs the Debian packages that are not installed yet (apt-get, as root or
# through sudo); does nothing when all are there.
need_packages() {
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
