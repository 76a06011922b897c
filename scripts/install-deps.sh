#!/usr/bin/env bash
# Installs what building, testing and running need, only where it is missing:
# Debian packages, and the pinned Codex agent from the npm registry into the build tree.
# Run as the person who will use the program: only the packages need root, and an ordinary
# user is asked for sudo for them alone, and only when one is missing.
set -euo pipefail
codex_dir="$1"
codex_version="$2"

packages=(
  cmake ninja-build g++ make pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-declarative-private-dev qt6-websockets-dev qt6-httpserver-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml
  qml6-module-qtqml-workerscript qml6-module-qttest qt6-qpa-plugins
  qcoro-qt6-dev nlohmann-json3-dev libssl-dev libqrencode-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  xvfb xdotool x11-utils x11-xkb-utils imagemagick
  # The pairing card's QR code is read back from the screen.
  zbar-tools
  # Screen tests read windows through a private D-Bus session's accessibility bus.
  dbus at-spi2-core python3-pyatspi
  # The studio draws its icons from the Material Icons font.
  fonts-material-design-icons-iconfont
  # The desktop updater is a Python script.
  python3
  # The desktop programs the studio calls: file and folder dialogs, the opener of addresses
  # and folders, recording and playback (dictation records with pactl and parec), the sound
  # settings.
  zenity xdg-utils pulseaudio-utils alsa-utils pavucontrol
  # Emoji on the screens (the attachment mark "📎" and the like).
  fonts-noto-color-emoji
  # The broker becomes a user service (systemctl, systemd-analyze, systemd-run); its tests
  # check the unit with systemd's own verifier.
  systemd
  # The signing tests check a signature with OpenSSL's own command.
  openssl
  # Screens write local times; tests read them in named time zones.
  tzdata
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Node.js may come from elsewhere with its own npm; Debian's pair only when neither is here.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Не хватает пакетов Debian: ${missing[*]}" >&2
      echo "Установите их от имени root (apt-get install ${missing[*]}) и повторите команду." >&2
      exit 1
    fi
    echo "Для установки пакетов Debian нужен пароль sudo."
    as_root=(sudo)
  fi
  echo "Устанавливаются пакеты: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! "$codex_dir/node_modules/.bin/codex" --version 2>/dev/null | grep -q "$codex_version"; then
  mkdir -p "$codex_dir"
  npm install --prefix "$codex_dir" --no-audit --no-fund --loglevel=error "@openai/codex@$codex_version"
fi
