/*
 * Builds the import-name table from the rows of an included list and counts them.
 */
#include "runtime/core/imports.h"

const ImportNameEntry import_names[] = {
#include "runtime/core/import_names.inc"
};

const std::size_t import_name_count = sizeof(import_names) / sizeof(import_names[0]);
