"""Compares what a title played into the disk audio driver's file with what it should have."""


def sounding(samples, channels=2):
    """The samples of the frames after the silence the device starts with (frames all zero are
    dropped)."""
    silent = (0,) * channels
    frames = [tuple(samples[i:i + channels]) for i in range(0, len(samples) - channels + 1, channels)]
    return [s for f in frames if f != silent for s in f]


def compare(played, expected):
    """Prints the verdict; 0 when the two are the same."""
    if played != expected:
        first = next((i for i, (a, b) in enumerate(zip(played, expected)) if a != b),
                     min(len(played), len(expected)))
        print(f"capture differs at sample {first}: {len(played)} samples played, "
              f"{len(expected)} expected")
        return 1
    print(f"{len(played)} samples match")
    return 0
