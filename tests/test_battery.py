"""Battery RAM: the file "ram" in the default save folder (the working folder)."""
import pytest

import _quarnel_testing as t
from nesbuild import blob, ines

KIB = 1024


def battery_cart(mapper=0, size=32 * KIB):
    return ines(blob(size, 1), mapper=mapper, battery=True)


def test_cartridge_without_battery_never_touches_the_file(make_nes, workdir, capfd):
    (workdir / "ram").write_bytes(b"\x77" * 8192)
    nes = make_nes(ines(bytes(32 * KIB)))
    out = capfd.readouterr().out
    assert "RAM file" not in out
    assert bytes(nes.cpuMem()[0x6000:0x8000]) == bytes(8192)


def test_missing_file_loads_nothing_and_store_creates_it(make_nes, workdir, capfd):
    nes = make_nes(battery_cart())
    out = capfd.readouterr().out.splitlines()
    assert out[4:6] == ["load RAM file: ram", "RAM file exists: 0"]
    memory = nes.cpuMem()
    assert bytes(memory[0x6000:0x8000]) == bytes(8192)
    memory[0x6000:0x8000] = list(blob(8192, 5))
    assert t.storeBatteryRam(nes) == 0
    assert (workdir / "ram").read_bytes() == blob(8192, 5)
    assert capfd.readouterr().out == ""  # the store prints nothing


@pytest.mark.parametrize("size", [100, 8192, 9000])
def test_existing_file_loads_into_6000(make_nes, workdir, capfd, size):
    (workdir / "ram").write_bytes(blob(size, 9))
    nes = make_nes(battery_cart())
    assert "RAM file exists: 1" in capfd.readouterr().out
    loaded = min(size, 8192)
    memory = bytes(nes.cpuMem()[0x6000:0x8000])
    assert memory[:loaded] == blob(size, 9)[:loaded]
    assert memory[loaded:] == bytes(8192 - loaded)


def test_unreadable_battery_file_is_an_error_not_a_blank_save(make_nes, workdir):
    (workdir / "ram").mkdir()
    with pytest.raises(IsADirectoryError) as info:
        make_nes(battery_cart())
    assert info.value.filename == "ram"


def test_store_reports_failure(make_nes, workdir):
    nes = make_nes(battery_cart())
    (workdir / "ram").mkdir()
    assert t.storeBatteryRam(nes) != 0


def test_save_folder_does_not_move_battery_file(make_nes, workdir):
    nes = make_nes(battery_cart())
    (workdir / "saves").mkdir()
    assert nes.setSaveDir(str(workdir / "saves"))
    t.storeBatteryRam(nes)
    assert (workdir / "ram").exists()
    assert not (workdir / "saves" / "ram").exists()
    assert t.batteryFilePath() == "ram"


def test_ntdec2722_bank_covers_battery_ram(make_nes, workdir):
    (workdir / "ram").write_bytes(b"\x99" * 8192)
    prg = blob(64 * KIB, 3)
    nes = make_nes(ines(prg, mapper=40, battery=True))
    assert bytes(nes.cpuMem()[0x6000:0x8000]) == prg[48 * KIB:56 * KIB]
