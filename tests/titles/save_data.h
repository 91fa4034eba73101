#pragma once

// The save-data request records our test titles hand to the save-data calls.

struct SaveMount {
    int user_id;
    int pad;
    const char* title;
    const char* directory;
    const void* fingerprint;
    unsigned long blocks;
    unsigned mode;
    unsigned char reserved[32];
};

struct SaveDelete {
    int user_id;
    int pad;
    const char* title;
    const char* directory;
    unsigned unused;
    unsigned char reserved[32];
};

struct SearchCondition {
    int user_id;
    int pad;
    const char* title;
    const char* pattern;
    unsigned key;
    unsigned order;
    unsigned char reserved[32];
};
