#!/usr/bin/env python3
"""Step 5: the instruction-rewrite table isa-rewrite.bin of the image, found by the isa_scan
helper in the bin folder beside this one."""

import os

import game_image
import isa_rewrite as rewrite  # the image tools' table writer, not this script
import prepare as preparer


def main():
    args = game_image.arguments(__doc__)

    def step():
        elf = os.path.join(args.out, "eboot.elf")
        data = game_image.read(elf)
        try:
            _, table = preparer.prepare(data, (game_image.ISA_SCANNER, False))
        except (preparer.Refusal, rewrite.TableError) as error:
            raise game_image.StepError(f"{elf}: {error}") from error
        game_image.write(os.path.join(args.out, "isa-rewrite.bin"), table)
        print(f"isa_rewrite: isa-rewrite.bin ({len(table)} bytes)")

    game_image.run("isa_rewrite", step)


if __name__ == "__main__":
    main()
