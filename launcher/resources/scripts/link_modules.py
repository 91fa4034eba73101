#!/usr/bin/env python3
"""Step 3: links the game's own modules into the image: boot-libc.bin becomes boot-linked.bin,
the image the runtime starts. A test title has no further modules, so the image goes on
unchanged."""

import game_image

if __name__ == "__main__":
    game_image.carry("link_modules", game_image.arguments(__doc__).out, "boot-libc.bin",
                     "boot-linked.bin")
