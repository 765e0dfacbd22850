"""The NumPy views: shapes, strides, aliasing and lifetime."""
import gc
import time

import numpy as np
import pytest

import _quarnel_testing as t
import quarnel


@pytest.fixture
def nes(workdir):
    return quarnel.NES()


@pytest.mark.parametrize("method, shape, strides", [
    ("cpuMem", (65536,), (1,)),
    ("ppuMem", (16384,), (1,)),
    ("OAM", (256,), (1,)),
    ("getImg", (240, 256, 3), (768, 3, 1)),
    ("colorLookup", (64, 3), (3, 1)),
])
def test_view_layout(nes, method, shape, strides):
    view = getattr(nes, method)()
    assert (view.shape, view.strides, view.dtype) == (shape, strides, np.uint8)
    assert view.flags.writeable and view.flags.c_contiguous and not view.flags.owndata
    second = getattr(nes, method)()
    assert second is not view and np.shares_memory(second, view)


def test_cpu_view_is_what_the_cpu_reads(nes):
    memory = nes.cpuMem()
    memory[0] = 0xEA
    assert t.cpu(nes).busRead(0x0000) == 0xEA
    assert t.cpu(nes).busRead(0x0800) == 0xEA  # and its mirror


def test_rom_bytes_are_visible(make_nes):
    from nesbuild import blob, ines
    prg = blob(32768, 9)
    assert bytes(make_nes(ines(prg)).cpuMem()[0x8000:]) == prg


def test_picture_view_pixel_order(nes):
    image = nes.getImg()
    assert (image == 96).all()
    image[239, 255] = (1, 2, 3)
    assert list(image.reshape(-1)[-3:]) == [1, 2, 3]  # the last three bytes of the picture


def test_color_lookup_is_the_palette(nes):
    table = nes.colorLookup()
    assert list(table[0]) == [96, 96, 96]
    assert list(table[0x30]) == [255, 255, 255]
    assert list(table[0x21]) == [0x53, 0xAE, 0xFF]


def test_color_lookup_is_shared_by_units(nes):
    other = quarnel.NES()
    table = nes.colorLookup()
    saved = table[5].copy()
    try:
        table[5] = (1, 2, 3)
        assert list(other.colorLookup()[5]) == [1, 2, 3]
    finally:
        table[5] = saved


@pytest.mark.parametrize("method", ["cpuMem", "ppuMem", "OAM", "getImg", "colorLookup"])
def test_view_keeps_its_unit_alive(workdir, method):
    nes = quarnel.NES()
    view = getattr(nes, method)()
    view[0] = 7
    del nes
    gc.collect()
    assert view.base is not None
    view[1] = 9  # the memory is still the unit's
    assert (view[0] == 7).all() and (view[1] == 9).all()


def test_audio_is_empty_before_any_block(nes):
    assert nes.getAudio() == b""


def test_color_lookup_view_does_not_keep_a_running_unit(workdir):
    frames = []
    nes = quarnel.NES(CLOCK_SPEED=0)
    nes.perFrame(lambda: frames.append(1))
    table = nes.colorLookup()
    assert table.base is not nes
    nes.start()
    del nes  # the view alone must not keep the console (and its thread) going
    gc.collect()
    seen = len(frames)
    time.sleep(0.2)
    assert len(frames) == seen
    assert list(table[0x30]) == [255, 255, 255]  # the table itself stays
