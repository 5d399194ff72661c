#pragma once
// Identifiers of the resources built into kxservice.exe (kxservice.rc).
#define KX_IDI_APP 1
#define KX_IDB_BANNER 101
