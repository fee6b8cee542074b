# Sourced: the targets a script works on. arch_parse takes the script's arguments, sets
# arch_want to the word of "--arch i686|x86_64|all" (or --arch=...; default $arch_default,
# else all) and arch_list to the targets it names, and leaves the other arguments, in order,
# in arch_rest. arch_build_dir TOP ARCH names a target's build folder, arch_wine ARCH the
# loader of its programs.
arch_parse() {
  local want=${arch_default:-all}
  arch_rest=()
  while [ $# -gt 0 ]; do
    case $1 in
      --arch) [ $# -ge 2 ] || { echo "--arch needs i686, x86_64 or all" >&2; exit 2; }
              want=$2; shift 2 ;;
      --arch=*) want=${1#--arch=}; shift ;;
      *) arch_rest+=("$1"); shift ;;
    esac
  done
  case $want in
    all) arch_list=(i686 x86_64) ;;
    i686|x86|x86_32) arch_list=(i686) ;;
    x86_64|x64|amd64) arch_list=(x86_64) ;;
    *) echo "unknown architecture '$want': i686, x86_64 or all" >&2; exit 2 ;;
  esac
  arch_want=$want
}

arch_build_dir() {
  case $2 in
    i686) echo "$1/build" ;;
    x86_64) echo "$1/build-x64" ;;
  esac
}

# The loader that runs a target's programs: 64-bit programs under wine64 itself, since the
# `wine` command hands them on to a process of its own, out of reach of signals.
arch_wine() {
  case $1 in
    i686) echo wine ;;
    x86_64) if [ -x /usr/lib/wine/wine64 ]; then echo /usr/lib/wine/wine64; else echo wine64; fi ;;
  esac
}
