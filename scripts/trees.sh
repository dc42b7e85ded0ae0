# Sourced by the scripts that build the project's trees (with $root the clone): how each tree is
# configured.
#
# Compiles go through ccache when it is installed, with its cache outside the clone (ccache's
# own place, ~/.cache/ccache, unless CCACHE_DIR names another) and the clone's paths taken as
# relative, so that every clone and every run on the machine shares it.
k719_cache_args=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  # The test programs' precompiled header is cached too (cmake/K719Testing.cmake).
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
  k719_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# configure_tree asan|tsan|m32|clang [<64-bit tree>]: configures build/<tree>. The test trees are
# built with warnings as errors: asan under AddressSanitizer and UndefinedBehaviorSanitizer, tsan
# under ThreadSanitizer; m32 holds the client deliverables for 32-bit programs, which reach the
# machine host of the 64-bit tree (default build/asan); clang is built with Clang, whose
# thread-safety analysis checks the stand-ins' locks.
configure_tree() {
  local tree=$1 dir=$root/build/$1
  # Line tables only (-g1): the sanitizers' reports and gtest's failures still name file:line and
  # function, at less compile time than full debug information (a tenth of a test source, a quarter
  # of the others).
  local args=(-S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DK719_WERROR=ON
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${k719_cache_args[@]}")
  case "$tree" in
    asan) args+=(-DK719_SANITIZE=address) ;;
    tsan) args+=(-DK719_SANITIZE=thread) ;;
    m32)
      args+=(-DK719_CLIENT_ONLY=ON -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32
        -DK719_MACHINE_PROGRAM="${2:-$root/build/asan}/platform/machine/k719-machine") ;;
    clang) args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "no tree '$tree' (asan, tsan, m32 or clang)" >&2; return 2 ;;
  esac
  cmake "${args[@]}"
}

