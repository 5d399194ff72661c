#pragma once
// The error type lives with the utilities so every layer can raise it.
#include "util/KXError.h"
