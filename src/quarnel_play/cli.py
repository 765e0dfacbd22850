"""The `quarnel` command: play a cartridge in a window, or run it headless."""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

from quarnel_play import DEMO_ROM
from quarnel_play.console import open_console
from quarnel_play.inputs import ScriptError, parse_script
from quarnel_play.keys import KeyMapError, config_path, parse_keys, read_config


def version_text() -> str:
    try:
        import quarnel
        return f"quarnel {quarnel.__version__}"
    except (ImportError, AttributeError):
        return "quarnel (the emulator module is missing)"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="quarnel",
        description="Play an NES cartridge (the built-in demo when no ROM is given).",
        epilog="Window keys: arrows move, X = A, Z = B, Enter = Start, Right Shift = Select (change them with "
               "--keys or the config file); P pause, 1-9 choose a save slot, F5 save, F9 load, F2 reset, "
               "F12 screenshot into the save folder, F11 fullscreen, Tab fast/normal speed, Esc quit.")
    parser.add_argument("rom", nargs="?", help="iNES file (.nes)")
    parser.add_argument("--version", action="version", version=version_text())
    parser.add_argument("--headless", action="store_true", help="run frame by frame without a window")
    parser.add_argument("--frames", type=int, default=600, help="headless: frames to run (default 600)")
    parser.add_argument("--screenshot", metavar="PNG", help="headless: write the last frame as a PNG (.png)")
    parser.add_argument("--wav", metavar="WAV", help="headless: write all the sound as a WAV (.wav)")
    parser.add_argument("--input", metavar="SCRIPT",
                        help="headless: buttons to press, lines of 'FRAME[-LAST] BUTTON[+BUTTON] [port N]'")
    parser.add_argument("--scale", type=int, default=3,
                        help="window: pixels per NES pixel (default 3; at most what fits the screen)")
    parser.add_argument("--fullscreen", action="store_true", help="window: start in fullscreen")
    parser.add_argument("--fps", action="store_true", help="window: show frames per second")
    parser.add_argument("--keys", metavar="MAP", help="window: key map such as 'a=k,b=j,start=space'")
    parser.add_argument("--config", metavar="FILE",
                        help=f"window: key and gamepad map file (default {config_path()}, if it exists)")
    parser.add_argument("--save-dir", metavar="DIR",
                        help="folder for save slots, battery RAM and screenshots "
                             "(default ~/.local/share/quarnel/<rom name>-<hash of the rom>)")
    parser.add_argument("--no-sound", action="store_true", help="window: play without sound")
    parser.add_argument("--seconds", type=float, help="window: close after this many seconds")
    parser.add_argument("--force", action="store_true",
                        help="run a cartridge whose mapper is not supported (it will not play)")
    parser.add_argument("--verbose", action="store_true", help="show the emulator's start-up lines")
    parser.add_argument("--accuracy", choices=("hardware", "standard"), default="hardware",
                        help="the model run: hardware (the default: every bus cycle, the chips as they behave) "
                             "or standard (simplified timing, faster)")
    args = parser.parse_args(argv)
    if args.frames < 0:
        parser.error(f"--frames must be 0 or more, not {args.frames}")
    if args.scale < 1:
        parser.error(f"--scale must be 1 or more, not {args.scale}")
    return args


def fail(message: str) -> int:
    print(f"quarnel: {message}", file=sys.stderr)
    return 1


class Refused(Exception):
    """A cartridge the player will not run; the text is the line to show."""


def load(rom: Path, args, folder: Path | None):
    """The console, saving into `folder` (None: the cartridge's own), with the module's warnings about
    the cartridge turned into one line each; an unsupported mapper is refused
    unless --force."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        nes = open_console(rom, quiet=not args.verbose, save_dir=None if folder is None else str(folder),
                           accuracy=args.accuracy)
    for warning in caught:
        if not issubclass(warning.category, RuntimeWarning):
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
            continue
        text = str(warning.message)
        if text.startswith("unsupported mapper") and not args.force:
            raise Refused(f"{rom.name}: {text}; --force runs it anyway")
        print(f"quarnel: warning: {rom.name}: {text}", file=sys.stderr)
    return nes


def headless(args, rom: Path) -> int:
    from quarnel_play import headless as run_headless
    script = []
    if args.input:
        try:
            script = parse_script(Path(args.input).read_text(encoding="utf-8"), args.input)
        except OSError as error:
            return fail(f"cannot read input script: {error}")
        except UnicodeDecodeError as error:
            return fail(f"cannot read input script {args.input}: not UTF-8 text (byte {error.start}: {error.reason})")
        except ScriptError as error:
            return fail(str(error))
    # Every output is checked before the first frame runs.
    try:
        if args.screenshot:
            run_headless.check_output(args.screenshot, "--screenshot", run_headless.PICTURE_FORMATS)
        if args.wav:
            run_headless.check_output(args.wav, "--wav", run_headless.SOUND_FORMATS)
    except run_headless.OutputError as error:
        return fail(str(error))
    # Without --save-dir, the cartridge's own folder, made only if a battery
    # file is written.
    folder = prepare_folder(args, rom) if args.save_dir else None
    nes = load(rom, args, folder)
    result = run_headless.run(nes, args.frames, script, args.screenshot, args.wav)
    written = set(result.written)
    print(f"quarnel: {'interrupted after' if result.interrupted else 'ran'} {result.frames} frames of {rom.name}"
          + (f"; picture in {args.screenshot}" if args.screenshot in written else "")
          + (f"; {result.samples} samples of sound in {args.wav}" if args.wav in written else ""))
    for path, reason in result.failed:
        print(f"quarnel: cannot write {path}: {reason}", file=sys.stderr)
    if result.interrupted:
        return 130
    return 1 if result.failed else 0


def data_folder(args, rom: Path) -> Path:
    """--save-dir, or the folder the emulator gives this cartridge: named
    after the file and its content, so two games whose files share a name
    keep their saves apart."""
    if args.save_dir:
        return Path(args.save_dir).resolve()
    import quarnel
    return Path(quarnel.saveFolderFor(rom.read_bytes(), rom.name))


# Marks a folder of the old layout (one per file name) with the cartridge
# that took its saves over, so another cartridge of that name never does.
CLAIM = ".quarnel-cartridge"


def adopt_old_folder(folder: Path, rom: Path) -> Path | None:
    """Saves from before folders were keyed by content lie in
    <data>/quarnel/<rom stem>. The first cartridge of that name to run gets a
    copy of them in its own folder (the old folder stays as it was, with a
    note of who took it over); any other cartridge of that name leaves it.
    Returns the old folder when its files were copied."""
    old = folder.parent / rom.stem
    if folder.exists() or not old.is_dir() or old == folder:
        return None
    claim = old / CLAIM
    key = folder.name
    try:
        if claim.is_file() and claim.read_text(encoding="utf-8").strip() != key:
            return None
        folder.mkdir(parents=True)
        for entry in old.iterdir():
            if entry.is_file() and entry.name != CLAIM:
                shutil.copy2(entry, folder / entry.name)
        claim.write_text(key + "\n", encoding="utf-8")
    except OSError as error:
        raise Refused(f"cannot copy the saves of {old} into {folder}: {error}") from error
    return old


def prepare_folder(args, rom: Path) -> Path:
    """The save folder, made and checked now, so that a folder that cannot be
    written is found before the game runs (not when it ends and its battery
    RAM would be lost)."""
    folder = data_folder(args, rom)
    if not args.save_dir:
        old = adopt_old_folder(folder, rom)
        if old:
            print(f"quarnel: saves of {rom.name} copied from {old} into {folder}")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise Refused(f"cannot make the save folder: {error}") from error
    try:
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as error:
        raise Refused(f"cannot write in the save folder {folder} ({error.strerror or error}); "
                      "choose another with --save-dir") from error
    return folder


def window(args, rom: Path) -> int:
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    try:
        import pygame  # noqa: F401
    except ImportError:
        return fail("the window needs pygame: pip install 'quarnel[play]' (or run with --headless)")
    from quarnel_play.window import NoDisplay, Player
    try:
        if args.config and not Path(args.config).is_file():
            return fail(f"no config file at {args.config}")
        keys, pad_buttons = read_config(args.config or config_path())
        keys = parse_keys(args.keys, keys)
    except KeyMapError as error:
        return fail(str(error))
    # Slots, screenshots and the battery file "ram" go to a folder of this
    # game's own.
    folder = prepare_folder(args, rom)
    nes = load(rom, args, folder)
    try:
        player = Player(nes, keys, scale=args.scale, fullscreen=args.fullscreen, sound=not args.no_sound,
                        title=f"quarnel - {rom.name}", pad_buttons=pad_buttons, show_fps=args.fps,
                        folder=folder, name=rom.stem)
    except NoDisplay as error:
        return fail(f"no display to open a window on ({error}); without one, run for example: "
                    f"quarnel {args.rom or ''} --headless --frames 600 --screenshot out.png --wav out.wav".replace(
                        "  ", " "))
    except KeyMapError as error:
        return fail(str(error))
    print(f"quarnel: playing {rom.name}; saves in {folder}\n{player.help}")
    player.run(args.seconds)
    return 0


def main(argv=None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    rom = Path(args.rom).resolve() if args.rom else DEMO_ROM
    if rom.is_dir():
        return fail(f"the ROM path {args.rom} is a folder, not a file")
    if rom.exists() and not rom.is_file():
        return fail(f"the ROM path {args.rom} is not a regular file (a FIFO, device or socket)")
    if not rom.is_file():
        return fail(f"no ROM file at {args.rom}")
    # Paths are taken relative to where the command was given.
    for name in ("screenshot", "wav", "input", "config"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))  # a link stays a link
    try:
        return headless(args, rom) if args.headless else window(args, rom)
    except Refused as refused:
        return fail(str(refused))
    except (OSError, ValueError) as error:  # a ROM the emulator refuses
        return fail(str(error))
    except KeyboardInterrupt:
        return 130
