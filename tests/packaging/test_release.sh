#!/usr/bin/env bash
# The release as a technician gets it, made by `scripts/package --no-build` from build/ and build-win/ (scripts/test
# runs this right after building and testing both) into a temporary folder; nothing is installed on this machine.
# - The Debian package: lintian finds nothing (scripts/package stops on any error or warning); it holds what a
#   technician needs where Debian keeps it, with dependencies computed from the programs; its maintainer scripts
#   reload udev only where udev runs; unpacked with dpkg-deb -x, the programs run and print the package's version,
#   kxctl reads a firmware image, and kxctl's manual page shows every job, global option, exit code and file.
# - The zip: the two executables and the note, nothing else; stripped; importing only Windows' own DLLs; the
#   version in kxservice.exe's resources; kxctl.exe runs under Wine.
# The version is the top CMakeLists.txt's, with "+dirty" exactly when the tree has local changes.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
buildWin="${BUILD_WIN_DIR:-$root/build-win}"
"$root/scripts/deps.sh" dpkg-dev lintian zip unzip man-db python3 binutils-mingw-w64-x86-64 wine64
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
expect() { # WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: expected '$2', got '$3'"; fi
}
holds() { # WHAT TEXT NEEDLE...: every needle is in the text
  local what="$1" text="$2" needle missing=""
  shift 2
  for needle in "$@"; do
    grep -qF -- "$needle" <<<"$text" || missing+=" '$needle'"
  done
  if [ -z "$missing" ]; then ok "$what"; else fail "$what: missing$missing"; fi
}

version="$(sed -n 's/^project(kxservice VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -z "$(git -C "$root" status --porcelain)" ] || version="$version+dirty"
echo "== scripts/package --no-build (version $version)"
if ! DIST_DIR="$tmp/dist" "$root/scripts/package" --no-build; then
  echo "FAIL scripts/package (lintian's findings, if any, are above)"
  exit 1
fi
deb="$tmp/dist/kxservice_${version}_amd64.deb"
zip="$tmp/dist/kxservice-$version-win64.zip"
expect "what dist/ holds" "$(printf '%s\n' "$(basename "$deb")" "$(basename "$zip")" | LC_ALL=C sort)" \
  "$(ls "$tmp/dist" | LC_ALL=C sort)"
[ -f "$deb" ] && [ -f "$zip" ] || exit 1

echo "== the Debian package"
files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
holds "file list" "$files" ./usr/bin/kxservice ./usr/bin/kxctl ./usr/bin/kxemu \
  ./usr/share/applications/kxservice.desktop ./usr/share/icons/hicolor/scalable/apps/kxservice.svg \
  ./usr/lib/udev/rules.d/60-kxservice.rules ./usr/share/man/man1/kxctl.1.gz ./usr/share/man/man1/kxservice.1.gz \
  ./usr/share/man/man1/kxemu.1.gz ./usr/share/bash-completion/completions/kxctl \
  ./usr/share/doc/kxservice/copyright ./usr/share/doc/kxservice/changelog.gz
expect "everything under /usr" "" "$(grep -v '^\./usr/' <<<"$files" | grep -vx './')"
expect "package name and version" "kxservice $version" "$(dpkg-deb -f "$deb" Package Version | sed 's/.*: //' | tr '\n' ' ' | sed 's/ $//')"
holds "dependencies computed from the programs" "$(dpkg-deb -f "$deb" Depends)" "libc6 (>= " "libstdc++6 (>= " \
  "libqt6widgets6 (>= " "libssl3 (>= " "qt6-translations-l10n"
holds "maintainer scripts" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)" ./postinst ./postrm ./md5sums

# The maintainer scripts with a udevadm that only notes its calls: reloads where udev's control socket exists,
# nothing at all where it does not (a container).
mkdir -p "$tmp/control" "$tmp/fakebin"
dpkg-deb -e "$deb" "$tmp/control"
printf '#!/bin/sh\necho "$*" >>"%s/udevadm.calls"\n' "$tmp" >"$tmp/fakebin/udevadm"
chmod +x "$tmp/fakebin/udevadm"
PATH="$tmp/fakebin:$PATH" "$tmp/control/postinst" configure && PATH="$tmp/fakebin:$PATH" "$tmp/control/postrm" remove
expect "maintainer scripts succeed" 0 $?
calls="$(tr '\n' ';' <"$tmp/udevadm.calls" 2>/dev/null)"
if [ -S /run/udev/control ]; then
  expect "udev told on install and removal" \
    "control --reload-rules;trigger --action=change --subsystem-match=tty;control --reload-rules;" "$calls"
else
  expect "udev left alone where it does not run" "" "$calls"
fi

# The programs as unpacked from the package.
dpkg-deb -x "$deb" "$tmp/root"
for program in kxctl kxemu kxservice; do
  expect "$program --version" "$program $version" "$("$tmp/root/usr/bin/$program" --version 2>&1)"
done
rom="$tmp/firmware.rom"
head -c 8192 /dev/zero >"$rom"
printf '\x05\x34\x12\x00\x00\x00\x9d' >>"$rom"
info="$("$tmp/root/usr/bin/kxctl" info "$rom" 2>&1)"
expect "kxctl info exits 0" 0 $?
holds "kxctl info reads the image" "$info" "0x1234" "2"

# kxctl's manual page against kxctl's own help: every job and global option, the exit codes, the files.
manual="$(MANWIDTH=200 man --warnings -l "$tmp/root/usr/share/man/man1/kxctl.1.gz" 2>"$tmp/man.warnings")"
expect "manual page renders without warnings" "" "$(cat "$tmp/man.warnings")"
help="$("$tmp/root/usr/bin/kxctl" --help)"
mapfile -t jobs < <(sed -n '/^Команды:/,/^$/p' <<<"$help" | grep -oE '^  [a-z][a-z-]*' | sed 's/^ *//')
mapfile -t options < <(grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' <<<"$help" | sed 's/.*,//; s/^ *//')
if [ "${#jobs[@]}" -lt 5 ] || [ "${#options[@]}" -lt 3 ]; then fail "kxctl --help: jobs or options not found"; fi
holds "manual page: every job" "$manual" "${jobs[@]}"
holds "manual page: every global option" "$manual" "${options[@]}"
holds "manual page: exit codes and files" "$manual" "EXIT STATUS" "130" "FILES" "kxservice.ini" "journal.jsonl" \
  "60-kxservice.rules" "KXCTL_USB_RECORDS" '$XDG_STATE_HOME/kxservice/journal.jsonl'
expect "manual page: no builder's home in it" "" "$(grep -F "$HOME/" <<<"$manual")"
for page in kxservice kxemu; do
  MANWIDTH=100 man --warnings -l "$tmp/root/usr/share/man/man1/$page.1.gz" >/dev/null 2>"$tmp/man.warnings"
  expect "$page's manual page renders without warnings" "" "$(cat "$tmp/man.warnings")"
done

echo "== the Windows zip"
expect "zip contents" "README-Windows.txt kxctl.exe kxservice.exe" "$(unzip -Z1 "$zip" | sort | tr '\n' ' ' | sed 's/ $//')"
unzip -q "$zip" -d "$tmp/win"
for exe in kxservice.exe kxctl.exe; do
  expect "$exe stripped" "" "$(x86_64-w64-mingw32-objdump -h "$tmp/win/$exe" | grep -oE '\.debug_[a-z]+' | sort -u)"
  # What every Windows 10 and later has in System32, and nothing of MinGW's runtime.
  foreign="$(x86_64-w64-mingw32-objdump -p "$tmp/win/$exe" | awk '/DLL Name:/ {print tolower($3)}' |
    grep -vxE '(kernel32|user32|gdi32|advapi32|comctl32|comdlg32|uxtheme|msimg32|shell32|ole32|oleaut32|bcrypt|setupapi|cfgmgr32|msvcrt|ws2_32|api-ms-win-[a-z0-9-]+)\.dll')"
  expect "$exe imports only Windows' own DLLs" "" "$foreign"
done
if ! python3 - "$tmp/win/kxservice.exe" "$version" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(struct.pack('<I', 0xFEEF04BD))
ms, ls = struct.unpack_from('<II', data, at + 8)
numbers = f'{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}'
wanted = '.'.join(str(int(n)) for n in sys.argv[2].split('+')[0].split('.')) + '.0'
texts = [key for key in ('FileVersion', 'ProductVersion')
         if (key + '\0').encode('utf-16-le') + b'\0\0' + (sys.argv[2] + '\0').encode('utf-16-le') in data
         or (key + '\0').encode('utf-16-le') + (sys.argv[2] + '\0').encode('utf-16-le') in data]
ok = at >= 0 and numbers == wanted and len(texts) == 2
print(('ok  ' if ok else 'FAIL') + f' kxservice.exe version resource: {numbers} (expected {wanted}), texts {texts}')
sys.exit(0 if ok else 1)
EOF
then
  failures=$((failures + 1))
fi
note="$(cat "$tmp/win/README-Windows.txt")"
expect "README-Windows.txt starts with a byte order mark" "efbbbf" "$(head -c3 "$tmp/win/README-Windows.txt" | od -An -tx1 | tr -d ' \n')"
expect "README-Windows.txt has Windows line ends" "" "$(grep -v $'\r$' "$tmp/win/README-Windows.txt")"
holds "README-Windows.txt" "$note" "$version" kxservice.exe kxctl.exe kxservice.ini %APPDATA% usbser.sys 130

# kxctl.exe under Wine, in the prefix scripts/test-wine left (a new one is made when there is none).
prefix="$buildWin/wineprefix"
[ -f "$prefix/system.reg" ] || prefix="$tmp/wineprefix"
cp "$rom" "$tmp/win/"
wine() { (cd "$tmp/win" && WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY='' /usr/lib/wine/wine64 "$@" 2>>"$tmp/wine.log" | tr -d '\r'); }
expect "kxctl.exe --version under Wine" "kxctl $version" "$(wine kxctl.exe --version)"
holds "kxctl.exe info under Wine" "$(wine kxctl.exe info firmware.rom)" "0x1234"

[ "$failures" = 0 ] && echo "release: all checks passed"
[ "$failures" = 0 ]
