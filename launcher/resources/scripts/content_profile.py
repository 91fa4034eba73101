#!/usr/bin/env python3
"""Step 4, and again before every launch with --dlc-dir: the content profile content.bin, with
the application parameters of the chosen SKU and the entitlement labels of the usable add-ons
in the add-on folder."""

import os

import game_image
import prepare as preparer  # the image tools' preparer, not the preparation script

# Application parameter 0 is the SKU flag: 1 for a trial, 3 for the full game.
SKU_FLAGS = {"trial": 1, "full": 3}


def main():
    args = game_image.arguments(__doc__, profile=True)

    def step():
        labels = game_image.addon_labels(args.dlc_dir)
        try:
            profile = preparer.content_profile([SKU_FLAGS[args.sku], 0, 0, 0, 0], labels)
        except preparer.Refusal as error:
            raise game_image.StepError(str(error)) from error
        os.makedirs(args.out, exist_ok=True)
        game_image.write(os.path.join(args.out, "content.bin"), profile)
        print(f"content_profile: content.bin ({args.sku}, {len(labels)} add-ons"
              + (": " + ", ".join(labels) if labels else "") + ")")

    game_image.run("content_profile", step)


if __name__ == "__main__":
    main()
