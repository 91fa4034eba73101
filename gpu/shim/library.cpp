// The shared library's own translation unit; the code lives in the velmora_gpu archive,
// linked whole, and only symbols marked VELMORA_EXPORT leave the library.
