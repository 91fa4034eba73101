#!/usr/bin/env python3
"""Step 2: links the game's C library into the image: boot.bin becomes boot-libc.bin. A test
title brings no C library of its own, so the image goes on unchanged."""

import game_image

if __name__ == "__main__":
    game_image.carry("link_libc", game_image.arguments(__doc__).out, "boot.bin", "boot-libc.bin")
