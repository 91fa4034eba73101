#pragma once

// Reads a content profile ("Q7CONT01" or "Q7CONT02") and hands its values to the AppContent
// service; every framing problem is a loader failure.
void read_content_profile(const char* path);
