# Installs the Debian packages the project needs that are not there yet. Sourced by run.sh and
# test.sh; does nothing (and needs no network) when everything is installed.
NORVANTE_PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libcli11-dev libgtest-dev libfaad-dev nlohmann-json3-dev
  ffmpeg
  dpkg-dev desktop-file-utils file groff-base
  fonts-dejavu-core fonts-noto-color-emoji fonts-open-sans
  qt6-translations-l10n libqt6svg6
)

norvante_install_missing() {
  local missing=() pkg
  for pkg in "${NORVANTE_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}
