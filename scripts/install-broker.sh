#!/usr/bin/env bash
# Installs the security broker as the user service "velmiran-security.service", as the
# product's installer does, where the user's service manager runs. Elsewhere (a container,
# a session without systemd) it does nothing: the studio then starts the broker beside
# itself and stops it with itself.
#   install-broker.sh <build dir>
set -euo pipefail
build="$1"
command -v systemctl >/dev/null 2>&1 || exit 0
systemctl --user show-environment >/dev/null 2>&1 || exit 0

data="${TESSARY_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/tessary}"
security="$data/security-v1"
installed="$HOME/.local/lib/tessary-security/v1/security-broker"
unit="$HOME/.config/systemd/user/velmiran-security.service"
# Installed once; later copies come through the program's own verified update at start-up.
[ -e "$unit" ] && exit 0

# A path as one quoted word of ExecStart's arguments: systemd expands "$" and "%" and reads
# C escapes inside quotes, so each is doubled or escaped (as brokerUnitText writes it,
# which the start-up's broker update compares with). A path with a control character
# cannot be written there at all.
quoted() {
  case "$1" in
    *[[:cntrl:]]*)
      echo "install-broker.sh: a path with control characters cannot go into the unit: $1" >&2
      exit 1 ;;
  esac
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/%/%%/g' -e 's/\$/$$/g')"
}
# The executable's own path: systemd expands "%" there but no "$", and refuses quotes and
# backslashes; such a path goes to /bin/sh as an argument instead.
security_word="$(quoted "$security")"
broker_word="$(quoted "$installed")"
case "$installed" in
  *[\"\'\\]*)
    exec_start="/bin/sh -c 'exec \"\$\$0\" --directory \"\$\$1\"' $broker_word $security_word" ;;
  *)
    exec_start="\"$(printf '%s' "$installed" | sed -e 's/%/%%/g')\" --directory $security_word" ;;
esac

mkdir -p "$(dirname "$installed")" "$(dirname "$unit")" "$security"
chmod 700 "$data" "$security"
install -m 700 "$build/src/data/resource_runtime/security-broker" "$installed"
cat > "$unit" <<UNIT
[Unit]
Description=Velmiran local security broker

[Service]
Type=simple
ExecStart=$exec_start
Restart=on-failure
UMask=0077

[Install]
WantedBy=default.target
UNIT
systemctl --user daemon-reload
systemctl --user enable --now velmiran-security.service
