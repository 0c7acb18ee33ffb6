#!/usr/bin/env bash
# Installs a build into a fresh temporary prefix, builds the host guide's
# program against it (CMake package, pkg-config through CMake, and the plain
# compiler line the guide shows) and runs each build on a movie made here.
#
#   host-test.sh <build dir> <source dir> <c++ compiler> <library dir under the prefix>
set -euo pipefail
build=$1 source=$2 cxx=$3 libdir=$4

work=$(mktemp -d -t mh-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset MOVIE_HELPER

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for piece in bin/movie-helper include/movie-helper/Client.h include/movie-helper/Surface.h \
    "$libdir/cmake/MovieHelper/MovieHelperConfig.cmake" "$libdir/pkgconfig/movie-helper-client.pc"; do
  [ -e "$prefix/$piece" ] || fail "the install lacks $piece"
done
# The rooms' static libraries are the helper's own, not the host's.
internals=$(find "$prefix" -name '*.a')
[ -z "$internals" ] || fail "the install holds archives: $internals"

# The one cpp block of the guide is the program.
guide=$source/docs/host-guide.md
[ "$(grep -c '^```cpp$' "$guide")" = 1 ] || fail "the host guide should hold exactly one cpp block"
awk '/^```cpp$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$guide" > "$work/read-frame.cpp"
[ -s "$work/read-frame.cpp" ] || fail "no program in the host guide"

movie=$work/five-frames.mov
ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 5 \
  -c:v mpeg4 -pix_fmt yuv420p "$movie" || fail "ffmpeg could not make the movie"

pc_path=$prefix/$libdir/pkgconfig
builds=()
for via in find_package pkg-config; do
  dir=$work/host-$via
  # Only the way under test leads to the installation.
  if [ "$via" = find_package ]; then
    lead=(env -u PKG_CONFIG_PATH cmake -DCMAKE_PREFIX_PATH="$prefix")
  else
    lead=(env PKG_CONFIG_PATH="$pc_path" cmake)
  fi
  "${lead[@]}" -S "$source/tests/install/host" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" \
    -DMH_VIA=$via -DEXAMPLE="$work/read-frame.cpp" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "configure ($via)"; }
  if [ "$via" = find_package ]; then
    grep -q "helper installed at $prefix/bin/movie-helper\$" "$dir.log" ||
      { cat "$dir.log"; fail "the package does not name the installed helper"; }
  fi
  cmake --build "$dir" -j4 >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "build ($via)"; }
  builds+=("$dir/read-frame")
done
# The guide's compiler line, without CMake's help.
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/read-frame-plain" "$work/read-frame.cpp" \
  $(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs movie-helper-client) \
  -Wl,-rpath,"$prefix/$libdir" || fail "the guide's pkg-config compiler line"
builds+=("$work/read-frame-plain")

installed=$(cd "$prefix/bin" && pwd -P)/movie-helper
missing=$work/no-such-helper
# name|MOVIE_HELPER (- for unset)|path given on the command line|helper that must run (- for none)
cases=(
  "installed one when nothing names another|-||$installed"
  "installed one when the variable is empty|||$installed"
  "the variable before the installed one|$missing||-"
  "the given path before the variable|$missing|$installed|$installed"
)
for program in "${builds[@]}"; do
  for case in "${cases[@]}"; do
    IFS='|' read -r name variable given expected <<<"$case"
    what="$program: $name"
    args=("$movie")
    [ -n "$given" ] && args+=("$given")
    status=0
    if [ "$variable" = - ]; then
      "$program" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
    else
      MOVIE_HELPER=$variable "$program" "${args[@]}" >"$work/out" 2>"$work/err" || status=$?
    fi
    if [ "$expected" = - ]; then
      [ "$status" != 0 ] || fail "$what: started a helper"
      grep -q "cannot start $missing" "$work/err" || { cat "$work/err"; fail "$what: no word of $missing"; }
      continue
    fi
    [ "$status" = 0 ] || { cat "$work/out" "$work/err"; fail "$what: exit status $status"; }
    grep -qx "helper $expected" "$work/out" || { cat "$work/out"; fail "$what: not $expected"; }
    grep -q "^movie 96x64, 5 frames, " "$work/out" || { cat "$work/out"; fail "$what: stream information"; }
    frames=$(grep -c "^frame [0-4] 96x64 '2vuy', [0-9]* bytes per row$" "$work/out" || true)
    [ "$frames" = 5 ] || { cat "$work/out"; fail "$what: $frames of 5 frames read"; }
  done
done
# A moved installation still starts its own helper.
mv "$prefix" "$work/moved"
moved=$(cd "$work/moved/bin" && pwd -P)/movie-helper
LD_LIBRARY_PATH="$work/moved/$libdir" "$work/read-frame-plain" "$movie" >"$work/out" 2>"$work/err" ||
  { cat "$work/out" "$work/err"; fail "the moved installation"; }
grep -qx "helper $moved" "$work/out" || { cat "$work/out"; fail "the moved library did not name $moved"; }

echo "installed, built three ways, ran ${#cases[@]} cases each, moved"
