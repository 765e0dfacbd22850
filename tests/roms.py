"""The shared test ROMs, written elsewhere and never committed here, and the
runners that read how each reports."""
import os
import pathlib

import pytest

import _quarnel_testing as t

# The collection sits beside the project (../shared/roms); QUARNEL_TEST_ROMS
# points elsewhere.
ROMS = pathlib.Path(os.environ.get("QUARNEL_TEST_ROMS")
                    or pathlib.Path(__file__).resolve().parents[2] / "shared" / "roms")


def rom_path(relative: str) -> pathlib.Path:
    """Path of a shared ROM; skips the test when the collection is not here."""
    if not ROMS.is_dir():
        # One reason for all of them, so the summary folds them into one line.
        pytest.skip(f"the shared test ROMs are not here ({ROMS} not found; set QUARNEL_TEST_ROMS)")
    path = ROMS / relative
    if not path.exists():
        pytest.skip(f"shared test ROM {relative} is not in {ROMS}")
    return path


# The $6000 protocol: status at $6000 ($80 while running, $81 asking for the
# reset button, below $80 the result, 0 for passed), this signature at
# $6001-$6003, text from $6004.
SIGNATURE = b"\xde\xb0\x61"


def quiet(build):
    """Runs `build` with the console's start-up lines sent to /dev/null."""
    devnull, saved = os.open(os.devnull, os.O_WRONLY), os.dup(1)
    os.dup2(devnull, 1)
    try:
        return build()
    finally:
        t.flushStdout()
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def report_text(memory):
    """The text a $6000-protocol ROM left, from $6004 to its zero byte."""
    return bytes(memory[0x6004:0x7000]).split(b"\0")[0].decode("latin-1")


def no_result(memory, limit):
    return f"no result within {limit} frames (status ${memory[0x6000]:02X})"


def run_6000(nes, limit):
    """(status, text) once the ROM reports, or (None, why not) after `limit` frames."""
    memory = nes.cpuMem()
    for _ in range(limit):
        nes.runFrame()
        if bytes(memory[0x6001:0x6004]) == SIGNATURE and memory[0x6000] < 0x80:
            return memory[0x6000], report_text(memory)
    return None, no_result(memory, limit)


def run_with_reset(nes, limit, delay):
    """The $6000 protocol, pressing reset `delay` frames after the ROM starts
    asking for it ($81); (status, text, how many resets) as run_6000, the
    frames waited counted in `limit`."""
    memory = nes.cpuMem()
    asked_at, previous, resets = None, None, 0
    for frame in range(limit):
        nes.runFrame()
        status = memory[0x6000] if bytes(memory[0x6001:0x6004]) == SIGNATURE else None
        if status == 0x81 and previous != 0x81:
            asked_at = frame
        if status == 0x81 and asked_at is not None and frame - asked_at >= delay:
            nes.reset()
            resets += 1
            asked_at = None  # $6000 still says $81 until the program starts again
        elif status is not None and status < 0x80:
            return status, report_text(memory), resets
        previous = status
    return None, no_result(memory, limit), resets


def run_zero_page(nes, limit, address):
    """The result byte, read once PC has stayed put over 20 frame ends."""
    memory, cpu = nes.cpuMem(), t.cpu(nes)
    last, same = None, 0
    for _ in range(limit):
        nes.runFrame()
        same = same + 1 if cpu.PC == last else 0
        last = cpu.PC
        if same >= 20 and memory[address] != 0:
            return memory[address]
    return None


def screen_text(nes):
    """The first nametable's rows as text (these ROMs' font puts each
    character at its ASCII tile), blank rows dropped."""
    vram = bytes(nes.ppuMem())
    rows = (vram[0x2000 + 32 * r:0x2020 + 32 * r] for r in range(30))
    lines = ("".join(chr(b) if 32 <= b < 127 else " " for b in row).strip() for row in rows)
    return "\n".join(line for line in lines if line)


def run_screen(nes, limit):
    """The screen's text after `limit` frames."""
    for _ in range(limit):
        nes.runFrame()
    return screen_text(nes)


def run_rom(nes, protocol, limit, reset_delay=10):
    """Runs a ROM that reports by `protocol` ("6000"; "reset", the same
    pressing reset `reset_delay` frames after it asks; "F8" or "F0", the
    zero-page result code; "screen", the text it leaves on screen) for at
    most `limit` frames: (passed, outcome), the outcome (status, text) for
    the $6000 protocol, the result code or None, or the screen's text."""
    if protocol == "6000":
        status, text = quiet(lambda: run_6000(nes, limit))
    elif protocol == "reset":
        status, text, resets = quiet(lambda: run_with_reset(nes, limit, reset_delay))
        assert resets >= 1, f"the ROM never asked for the reset button: {status}, {text!r}"
    elif protocol in ("F8", "F0"):
        result = quiet(lambda: run_zero_page(nes, limit, int(protocol, 16)))
        return result == 1, None if result is None else int(result)
    elif protocol == "screen":
        text = quiet(lambda: run_screen(nes, limit))
        return "Passed" in text.splitlines(), text
    else:
        raise ValueError(f"unknown ROM protocol {protocol!r}")
    return status == 0, (None if status is None else int(status), text.strip())


def check_outcome(passed, outcome, expected_failure, fingerprint):
    """A ROM without `expected_failure` must pass; one with it must fail, in
    the one way `fingerprint` pins, and is reported as the expected failure."""
    if not expected_failure:
        assert passed, f"failed: {outcome!r}"
        return
    assert not passed, "passes now: drop its expected failure"
    assert outcome == fingerprint, f"fails in a new way: {outcome!r}"
    pytest.xfail(expected_failure)
