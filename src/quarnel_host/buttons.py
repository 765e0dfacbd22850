"""The joypad's buttons, by the names every front end uses for them."""

BUTTONS = ("a", "b", "select", "start", "up", "down", "left", "right")  # the order the console reads them
