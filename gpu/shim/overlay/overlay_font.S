// The overlay's base font, taken in whole at build time.
    .section .rodata
    .balign 16
    .globl velmora_overlay_font
    .hidden velmora_overlay_font
velmora_overlay_font:
    .incbin OVERLAY_FONT_FILE
velmora_overlay_font_end:
    .balign 8
    .globl velmora_overlay_font_size
    .hidden velmora_overlay_font_size
velmora_overlay_font_size:
    .quad velmora_overlay_font_end - velmora_overlay_font
    .section .note.GNU-stack,"",@progbits
