"""Frame-by-frame runs without a window: for scripts, tests and CI."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import quarnel

from quarnel_play.audio import write_wav
from quarnel_play.images import write_png
from quarnel_play.inputs import pressed_on, states


@dataclass
class Result:
    frames: int
    samples: int
    picture: np.ndarray  # the last frame, a copy


def run(nes: quarnel.NES, frames: int, script=(), screenshot=None, wav=None, scale: int = 1) -> Result:
    """Runs `frames` frames, pressing the buttons `script` names for each frame
    (see quarnel_play.inputs), then writes the last picture and all the sound."""
    pads = [quarnel.Controller(), quarnel.Controller()]
    for port, pad in enumerate(pads):
        nes.setController(pad, port)
    held = [None, None]
    audio = []
    for frame in range(frames):
        for port, pad in enumerate(pads):
            now = states(pressed_on(script, frame, port))
            if now != held[port]:
                pad.updateInputs(now)
                held[port] = now
        nes.runFrame()
        # A block completes every 23.2 ms of emulated time, a frame every
        # 16.6 ms: asking once per frame collects every block.
        audio.append(nes.getAudio())
    picture = nes.getImg().copy()
    sound = b"".join(audio)
    if screenshot:
        write_png(screenshot, picture, scale)
    if wav:
        write_wav(wav, sound)
    return Result(frames, len(sound) // 2, picture)
