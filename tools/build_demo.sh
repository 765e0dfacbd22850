#!/usr/bin/env bash
# Reassembles the demo cartridge from its source with ca65/ld65
# (Debian: apt-get install cc65) and writes it beside the source.
set -euo pipefail
demo="$(cd "$(dirname "$0")/../src/quarnel_host/demo" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ca65 --target none -o "$work/demo.o" "$demo/demo.s"
ld65 -C "$demo/demo.cfg" -o "$demo/demo.nes" "$work/demo.o"
echo "wrote $demo/demo.nes ($(stat -c %s "$demo/demo.nes") bytes)"
