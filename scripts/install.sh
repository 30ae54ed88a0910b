#!/usr/bin/env bash
# Installs the desktop program like a desktop application, or removes it again.
#   install.sh install|uninstall BUILD_DIR PREFIX
# Installed: PREFIX/bin/praxalo, the desktop entry
# PREFIX/share/applications/fr.praxalo.desktop.desktop and the icons
# PREFIX/share/icons/hicolor/<size>/apps/fr.praxalo.desktop.png. Uninstalling removes
# exactly those files, then the folders on their way that are left empty.
set -euo pipefail

ACTION="$1"
BUILD_DIR="$2"
PREFIX="$3"
REPO="$(cd "$(dirname "$0")/.." && pwd)"
ID=fr.praxalo.desktop

case "$PREFIX" in
  *$'\n'*) echo "install: PREFIX must not hold a line break" >&2; exit 2 ;;
  '') echo "install: PREFIX is empty" >&2; exit 2 ;;
esac
PREFIX="$(realpath -m -- "$PREFIX")"

PROGRAM="bin/praxalo"
ENTRY="share/applications/$ID.desktop"
# <size in the icon theme>:<file in backend/icons>
ICONS=("32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
icon_path() { echo "share/icons/hicolor/${1%%:*}/apps/$ID.png"; }

# The Exec value of a desktop entry: a path with characters beyond the plain ones is
# quoted, with the quoting's escapes, then escaped once more as a string value.
exec_value() {
  local p="$1"
  if [[ "$p" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
    printf '%s' "$p"
    return
  fi
  p="${p//\\/\\\\}"
  p="${p//\"/\\\"}"
  p="${p//\`/\\\`}"
  p="${p//\$/\\\$}"
  p="${p//\\/\\\\}"
  p="${p//%/%%}"
  printf '"%s"' "$p"
}

# Copied beside the target and renamed over it: a running program keeps its file.
put() {
  local mode="$1" from="$2" to="$PREFIX/$3"
  install -d "$(dirname "$to")"
  install -m "$mode" "$from" "$to.new.$$"
  mv -f "$to.new.$$" "$to"
}

do_install() {
  local binary="$BUILD_DIR/shell/praxalo"
  [ -x "$binary" ] || { echo "install: $binary is not built" >&2; exit 1; }
  # The product's name and description, a line apart; a field that is not text fails.
  local fields name comment
  fields="$(bash "$REPO/scripts/node" -e 'const c = require(process.argv[1]);
    for (const text of [c.productName, "\n", c.description]) process.stdout.write(text)' "$REPO/backend/context.json")"
  name="${fields%%$'\n'*}"
  comment="${fields#*$'\n'}"
  put 0755 "$binary" "$PROGRAM"
  for icon in "${ICONS[@]}"; do put 0644 "$REPO/backend/icons/${icon#*:}" "$(icon_path "$icon")"; done
  local entry
  entry="$(mktemp)"
  cat >"$entry" <<DESKTOP
[Desktop Entry]
Type=Application
Name=$name
Comment=$comment
Exec=$(exec_value "$PREFIX/$PROGRAM")
Icon=$ID
Terminal=false
Categories=Office;Finance;
DESKTOP
  put 0644 "$entry" "$ENTRY"
  rm -f "$entry"
  echo "installed $PREFIX/$PROGRAM, $PREFIX/$ENTRY and ${#ICONS[@]} icons"
}

do_uninstall() {
  local files=("$PROGRAM" "$ENTRY")
  for icon in "${ICONS[@]}"; do files+=("$(icon_path "$icon")"); done
  for f in "${files[@]}"; do rm -f "$PREFIX/$f"; done
  # The folders on the way to each file, deepest first, when nothing else is left in them.
  for f in "${files[@]}"; do
    local dir
    dir="$(dirname "$f")"
    while [ "$dir" != "." ]; do
      if [ -d "$PREFIX/$dir" ]; then rmdir --ignore-fail-on-non-empty "$PREFIX/$dir"; fi
      dir="$(dirname "$dir")"
    done
  done
  echo "removed the praxalo files from $PREFIX"
}

case "$ACTION" in
  install) do_install ;;
  uninstall) do_uninstall ;;
  *) echo "usage: install.sh install|uninstall BUILD_DIR PREFIX" >&2; exit 2 ;;
esac
