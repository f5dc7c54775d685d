#!/usr/bin/env bash
# Prepares DIR with what an interpreter other than Debian's own (pyenv's
# CPython 3.12 and 3.13, say) needs to build, test and package the module,
# without touching the system:
#
#   DIR/bin/meson         Meson from Debian's bookworm-backports. Debian 12's
#                         Meson 1.0 cannot configure for 3.12 and later (its
#                         interpreter probe imports distutils). The package is
#                         fetched with a private apt configuration (own
#                         sources list, state and cache under DIR/apt) and
#                         unpacked with dpkg-deb, so the system's sources and
#                         its Meson stay as they are.
#   DIR/site-packages     copies of the Debian packages pytest, build and
#                         meson-python, with their dependencies (Meson among
#                         them), all pure Python; put it on PYTHONPATH. Only pure-Python
#                         packages belong here: a compiled one is built for
#                         Debian's 3.11 alone, and the script refuses it.
#
# The packages copied must be installed (the Makefile's `deps` does that).
# Usage: tools/python_tools.sh DIR
set -euo pipefail

dir=$(realpath -m "$1")
pure_packages=(
  python3-pytest python3-pluggy python3-iniconfig python3-attr python3-packaging
  python3-build python3-pep517
  python3-mesonpy python3-pyproject-metadata
)
dist_packages=/usr/lib/python3/dist-packages

rm -rf "$dir"
mkdir -p "$dir/apt/lists/partial" "$dir/apt/archives/partial" "$dir/apt/sources.list.d" \
  "$dir/bin" "$dir/site-packages" "$dir/meson"

# Meson from bookworm-backports.
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main" \
  > "$dir/apt/sources.list"
apt_options=(
  -o "Dir::Etc::sourcelist=$dir/apt/sources.list"
  -o "Dir::Etc::sourceparts=$dir/apt/sources.list.d"
  -o "Dir::State=$dir/apt"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$dir/apt"
  -o "Dir::Cache::archives=$dir/apt/archives"
  -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${apt_options[@]}" -q update
(cd "$dir/apt/archives" && apt-get "${apt_options[@]}" -q download meson/bookworm-backports)
dpkg-deb -x "$dir"/apt/archives/meson_*.deb "$dir/meson"
meson_site="$dir/meson/usr/lib/python3/dist-packages"

# Meson records the command that started it and runs it again from the
# build files (regeneration, test and install helpers), so the launcher
# itself must select the private copy of mesonbuild.
cat > "$dir/bin/meson" <<EOF
#!/usr/bin/python3
import sys
sys.path.insert(0, "$meson_site")
from mesonbuild import mesonmain
sys.exit(mesonmain.main())
EOF
chmod +x "$dir/bin/meson"
"$dir/bin/meson" --version

# The pure-Python packages: each top-level entry a package installs.
for package in "${pure_packages[@]}"; do
  files=$(dpkg -L "$package")
  if grep -q '\.so$' <<<"$files"; then
    echo "$package holds compiled code; it cannot serve another interpreter" >&2
    exit 1
  fi
  grep -E "^$dist_packages/[^/]+$" <<<"$files" | while read -r entry; do
    cp -r "$entry" "$dir/site-packages/"
  done
done
# meson-python requires the meson distribution; the build front end checks
# that its metadata is there.
cp -r "$meson_site"/meson-*.egg-info "$meson_site/mesonbuild" "$dir/site-packages/"
find "$dir/site-packages" -name __pycache__ -prune -exec rm -rf {} +
