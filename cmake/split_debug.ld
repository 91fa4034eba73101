/* With split debug information GCC adds name indexes to every object; linked into each program
   they would outweigh its code, and the debugger reads the .dwo files without them. */
SECTIONS
{
  /DISCARD/ : { *(.debug_gnu_pubnames) *(.debug_gnu_pubtypes) }
}
INSERT AFTER .debug_line;
