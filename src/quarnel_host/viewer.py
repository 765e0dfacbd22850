"""A window that shows a console's picture and nothing else (no keys, no
sound): what a program that drives the console itself, such as an
environment rendering for a human, puts on the screen. pygame is imported
only when a window is made."""
from __future__ import annotations

import os

import numpy as np

from quarnel_host.console import stdout_silenced


class NoDisplay(RuntimeError):
    """There is no screen to open a window on."""


def open_display():
    """pygame with its display started, or NoDisplay when there is no screen."""
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    import pygame
    try:
        with stdout_silenced(descriptor=2):  # SDL's own notes while it looks for a screen
            pygame.display.init()
    except pygame.error as error:
        raise NoDisplay(str(error)) from None
    # Without a screen SDL falls back to drawing nowhere; only a driver
    # asked for by name (tests use "dummy") may do that.
    driver = pygame.display.get_driver()
    if driver in ("offscreen", "dummy") and os.environ.get("SDL_VIDEODRIVER") != driver:
        pygame.display.quit()
        raise NoDisplay("no X11 or Wayland display found")
    return pygame


class Viewer:
    def __init__(self, title: str = "quarnel", scale: int = 3):
        self.pg = pygame = open_display()
        pygame.display.set_caption(title)
        self.screen = pygame.display.set_mode((256 * scale, 240 * scale))
        self.surface = pygame.Surface((256, 240))
        self.closed = False

    def show(self, picture: np.ndarray) -> None:
        """Draws a (240, 256, 3) picture, as large as the window allows and
        centred, and notes whether the window was closed."""
        pg = self.pg
        pg.surfarray.blit_array(self.surface, picture.swapaxes(0, 1))
        width, height = self.screen.get_size()
        factor = max(1, min(width // 256, height // 240))
        area = pg.Rect(0, 0, 256 * factor, 240 * factor)
        area.center = (width // 2, height // 2)
        pg.transform.scale(self.surface, area.size, self.screen.subsurface(area))
        pg.display.flip()
        for event in pg.event.get():
            if event.type == pg.QUIT:
                self.closed = True

    def close(self) -> None:
        self.pg.display.quit()
