# The MP3, ATRAC9 and H.264 decoders run on FFmpeg; tests make their media with its encoders.
target_link_libraries(ombrel4_runtime PUBLIC PkgConfig::FFMPEG)
