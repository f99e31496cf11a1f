#!/usr/bin/env bash
# Builds the Debian packages of debian/ from this work tree, as a packager
# does, and reads them with lintian:
#
#   scripts/packages.sh                 this machine's architecture, nocheck
#   scripts/packages.sh --arch armhf    Debian's cross toolchain (armhf, armel):
#                                       profiles cross and nocheck
#   scripts/packages.sh --check         native, with the test suite run by
#                                       dh_auto_test
#
# The work tree's files (tracked and untracked but not ignored, as they are
# now) are copied to build/packages/ARCH/libvesmora-VERSION/ and built there
# with `dpkg-buildpackage -b -us -uc`, so that the build leaves the work
# tree alone; the .deb files and the .changes land in build/packages/ARCH/.
# Any E: or W: line of lintian fails the run. A build of the same files,
# architecture and profiles as the last one in that folder is not repeated
# (its stamp says so). Needs what scripts/install-deps.sh test installs.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=$(dpkg --print-architecture)
check=no
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:?--arch needs a Debian architecture}; shift 2 ;;
    --check) check=yes; shift ;;
    *) echo "usage: $0 [--arch ARCH] [--check]" >&2; exit 2 ;;
  esac
done

native=$(dpkg --print-architecture)
options=(-b -us -uc "-j$(nproc)")
if [ "$arch" != "$native" ]; then
  [ "$check" = no ] || { echo "packages: --check runs the tests natively only" >&2; exit 2; }
  options+=(-a "$arch" "-Pcross,nocheck")
elif [ "$check" = no ]; then
  options+=(-Pnocheck)
fi

version=$(dpkg-parsechangelog -S Version)
out=build/packages/$arch
tree=$out/libvesmora-${version%-*}

# What the build is made of: every file's content, the architecture and the
# options.
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard)
present=()
for f in "${files[@]}"; do [ -e "$f" ] && present+=("$f"); done
key=$({ printf '%s\n' "$arch" "${options[*]}"; sha256sum -- "${present[@]}"; } | sha256sum | cut -c1-16)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$key" ]; then
  echo "packages: $out is up to date ($arch, ${options[*]})"
  exit 0
fi

start=$SECONDS
rm -rf "$out"
mkdir -p "$tree"
printf '%s\0' "${present[@]}" | tar --null -T - -cf - | tar -C "$tree" -xf -
echo "packages: dpkg-buildpackage ${options[*]} in $tree"
if ! (cd "$tree" && dpkg-buildpackage "${options[@]}") >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  echo "packages: dpkg-buildpackage failed ($out/build.log)" >&2
  exit 1
fi
changes=$out/libvesmora_${version}_$arch.changes
echo "packages: built in $((SECONDS - start)) s:" "$out"/*.deb

# Lintian's own words, info lines included; what fails is an error or a
# warning. As root it says that it would rather not be: not a finding.
# initial-upload-closes-no-bugs is about an upload to Debian's archive, which
# closes the ITP bug of a new package; these are the project's own packages,
# with no such bug. It is left out here, where the upload is read, rather
# than overridden inside each package, so that libvesmora1 holds the library
# and its doc folder alone.
lintian --display-info --suppress-tags initial-upload-closes-no-bugs "$changes" 2>&1 | grep -v '^running with root privileges' | tee "$out/lintian.log" || true
if grep -qE '^[EW]: ' "$out/lintian.log"; then
  echo "packages: lintian reports errors or warnings ($out/lintian.log)" >&2
  exit 1
fi
echo "packages: lintian: no error or warning"
echo "$key" >"$out/stamp"
