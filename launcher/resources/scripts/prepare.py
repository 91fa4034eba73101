#!/usr/bin/env python3
"""Step 1: the game's eboot.bin (an x86-64 ELF shared object built from a test title) becomes
the boot image boot.bin; the ELF itself is kept as eboot.elf for the patch compiler."""

import os

import game_image
import prepare as preparer  # the image tools' preparer, not this script


def main():
    args = game_image.arguments(__doc__)

    def step():
        eboot = os.path.join(args.game, "eboot.bin")
        data = game_image.read(eboot)
        try:
            image = preparer.prepare(data)
        except preparer.Refusal as error:
            raise game_image.StepError(f"{eboot}: {error}") from error
        except (ValueError, IndexError) as error:
            raise game_image.StepError(f"{eboot}: malformed ELF file ({error})") from error
        os.makedirs(args.out, exist_ok=True)
        game_image.write(os.path.join(args.out, "eboot.elf"), data)
        game_image.write(os.path.join(args.out, "boot.bin"), image)
        print(f"prepare: boot.bin ({len(image)} bytes) from {eboot}")

    game_image.run("prepare", step)


if __name__ == "__main__":
    main()
