#pragma once

// The service families' resolve and report functions, in the order the runtime asks them.

using FamilyResolveFn = void* (*)(const char* import);
using FamilyReportFn = void (*)();

// Both lists end with a null entry.
extern const FamilyResolveFn family_resolvers[];
extern const FamilyReportFn family_reports[];
